#include "config/common/certs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "config/common/login.h"
#include "config/common/testing.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/qjwt/test_keys.h"
#include "tests/fixtures/files.h"
#include "tests/fixtures/scratch_root.h"

namespace common {
namespace {

namespace fs = std::filesystem;

std::string Root() { return platform::HostRoot(); }
std::string Installed(std::string_view fixed) { return platform::HostPath(fixed); }
const std::string kCA(platform::kCAFile);
const std::string kCert(platform::kServerCertFile);
const std::string kKey(platform::kServerKeyFile);

// The server certificate and key are installed only as a matching pair: the texts "cert" and
// "key" stand for an old pair, "CERT" and "KEY" for a new one, in the files the tests write and
// read; any other text stands for itself.
const std::map<std::string, std::string>& Pairs() {
  static const auto* pems = [] {
    auto* m = new std::map<std::string, std::string>;
    for (const auto& [cert, key] : {std::pair{"cert", "key"}, std::pair{"CERT", "KEY"}}) {
      auto k = qjwt::testing::NewRsaKey();
      (*m)[cert] = qjwt::testing::SelfSignedCertPem(k.get());
      (*m)[key] = qjwt::testing::TraditionalKeyPem(k.get());
    }
    return m;
  }();
  return *pems;
}
std::string Pem(const std::string& text) {
  auto it = Pairs().find(text);
  return it == Pairs().end() ? text : it->second;
}
std::string Token(const std::string& content) {
  for (const auto& [token, pem] : Pairs()) {
    if (pem == content) return token;
  }
  return content;
}

std::optional<std::string> Read(const std::string& path) {
  if (!fs::exists(path)) return std::nullopt;
  return Token(qeltest::ReadFile(path));
}

void Write(const std::string& path, const std::string& text, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << Pem(text);
  ::chmod(path.c_str(), mode);
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Key operations that record their order and fail on the calls a case names ("InitQELKeys#2":
// the second call of InitQELKeys fails).
class CountingKeys {
 public:
  CountingKeys(bool stored, std::vector<std::string> failing)
      : stored_(stored), failing_(std::move(failing)) {
    SetCertKeyOps({
        [this] {
          calls.push_back("HasQELEncKey");
          return stored_;
        },
        [this](std::string_view dir) { return Record("InitKeys", dir); },
        [this] { return Record("InitQELKeys", ""); },
        [this] { return Record("ReWrapQELKey", ""); },
    });
  }
  ~CountingKeys() { SetCertKeyOps({}); }

  std::vector<std::string> calls;

 private:
  platform::Err Record(const std::string& op, std::string_view dir) {
    calls.push_back(dir.empty() ? op : op + "(" + std::string(dir) + ")");
    const std::string name = op + "#" + std::to_string(++counts_[op]);
    for (const auto& f : failing_)
      if (f == name) return platform::NewError(name + " failed");
    return nullptr;
  }
  bool stored_;
  std::vector<std::string> failing_;
  std::map<std::string, int> counts_;
};

// An installed file before or after the call: its content (nullptr: missing) and mode.
struct File {
  const char* content;
  mode_t mode;
};
constexpr File kMissing{nullptr, 0};

class CopyCerts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Root().empty());
    fs::remove_all(Root() + "/etc/opt/velmor/qel/certs");
    fs::remove_all(Root() + "/src");
    fs::create_directories(Root() + "/etc/opt/velmor/qel/certs/rootCAs");
    SetCertPassFlagForTest(false);
  }
  void TearDown() override {
    fs::remove_all(Root() + "/etc/opt/velmor/qel/certs");
    fs::remove_all(Root() + "/src");
    SetCertPassFlagForTest(false);
  }

  // A source argument: "" gives no path, "=" the installed file's own path, "?" a file that
  // does not exist; any other text is written to a source file whose path is given.
  static std::string Source(const std::string& spec, const std::string& name,
                            const std::string& installed) {
    if (spec.empty()) return "";
    if (spec == "=") return installed;
    const std::string path = Root() + "/src/" + name;
    if (spec != "?") Write(path, spec, 0644);
    return path;
  }
};

TEST_F(CopyCerts, PassesOverInstalledFiles) {
  const std::string init = "InitKeys(" + Root() + "/etc/opt/velmor/qel/certs/)";
  using Files = std::array<File, 3>;  // CA, certificate, key
  const struct Case {
    std::string name;
    Files before;
    std::array<std::string, 3> sources;  // see Source
    bool stored_key;
    bool pass_before;
    std::vector<std::string> failing;
    std::string error;  // "" for success
    Files after;
    bool pass_after;
    std::vector<std::string> calls;
  } cases[] = {
      // clang-format off
      {"every source is its installed file: only the key's mode is set",
       {{{"ca", 0644}, {"cert", 0640}, {"key", 0644}}}, {"=", "=", "="}, true, false, {}, "",
       {{{"ca", 0644}, {"cert", 0640}, {"key", 0600}}}, false, {}},
      {"nothing installed: new files get mode 0000, the key 0600",
       {kMissing, kMissing, kMissing}, {"CA", "CERT", "KEY"}, true, false, {}, "",
       {{{"CA", 0}, {"CERT", 0}, {"KEY", 0600}}}, false, {}},
      {"empty source paths copy nothing",
       {{{"ca", 0644}, kMissing, {"key", 0640}}}, {"", "", ""}, true, false, {}, "",
       {{{"ca", 0644}, kMissing, {"key", 0600}}}, false, {}},
      {"no stored key: changed files are replaced at once and keep their mode",
       {{{"ca", 0644}, {"cert", 0444}, {"key", 0640}}}, {"CA", "CERT", "KEY"}, false, false, {}, "",
       {{{"CA", 0644}, {"CERT", 0444}, {"KEY", 0600}}}, false,
       {"HasQELEncKey", "HasQELEncKey", "HasQELEncKey"}},
      {"identical or empty installed files are overwritten without key work",
       {{{"CA", 0644}, {"", 0640}, {"KEY", 0600}}}, {"CA", "CERT", "KEY"}, true, false, {}, "",
       {{{"CA", 0644}, {"CERT", 0640}, {"KEY", 0600}}}, false, {}},
      {"first pass: a changed certificate loads the key and is held back",
       {{{"CA", 0644}, {"cert", 0644}, {"KEY", 0640}}}, {"CA", "CERT", "KEY"}, true, false, {}, "",
       {{{"CA", 0644}, {"cert", 0644}, {"KEY", 0600}}}, true,
       {"HasQELEncKey", init, "InitQELKeys"}},
      {"a key that would not match the installed certificate is refused, nothing installed",
       {{{"CA", 0644}, {"cert", 0644}, kMissing}}, {"CA", "CERT", "KEY"}, true, false, {},
       "tls: private key does not match public key",
       {{{"CA", 0644}, {"cert", 0644}, kMissing}}, false,
       {"HasQELEncKey", init, "InitQELKeys"}},
      {"second pass: the key is re-wrapped, then the certificate written",
       {{{"CA", 0644}, {"cert", 0644}, {"KEY", 0600}}}, {"CA", "CERT", "KEY"}, true, true, {}, "",
       {{{"CA", 0644}, {"CERT", 0644}, {"KEY", 0600}}}, false,
       {"HasQELEncKey", init, "InitQELKeys", "ReWrapQELKey"}},
      {"first pass, two changed files: one key load, both held back",
       {{{"CA", 0644}, {"cert", 0644}, {"key", 0640}}}, {"CA", "CERT", "KEY"}, true, false, {}, "",
       {{{"CA", 0644}, {"cert", 0644}, {"key", 0600}}}, true,
       {"HasQELEncKey", init, "InitQELKeys", "HasQELEncKey"}},
      {"second pass, two changed files: one re-wrap, both written",
       {{{"CA", 0644}, {"cert", 0644}, {"key", 0640}}}, {"CA", "CERT", "KEY"}, true, true, {}, "",
       {{{"CA", 0644}, {"CERT", 0644}, {"KEY", 0600}}}, false,
       {"HasQELEncKey", init, "InitQELKeys", "ReWrapQELKey", "HasQELEncKey"}},
      {"a second load that works writes every changed file and leaves the flag clear",
       {{{"CA", 0644}, {"cert", 0644}, {"key", 0640}}}, {"CA", "CERT", "KEY"}, true, false,
       {"InitQELKeys#1"}, "",
       {{{"CA", 0644}, {"CERT", 0644}, {"KEY", 0600}}}, false,
       {"HasQELEncKey", init, "InitQELKeys", init, "InitQELKeys", "HasQELEncKey"}},
      {"two failed loads: a re-wrap follows, changed files are held back",
       {{{"ca", 0644}, {"cert", 0644}, {"KEY", 0640}}}, {"CA", "CERT", "KEY"}, true, false,
       {"InitKeys#1", "InitQELKeys#1"}, "",
       {{{"ca", 0644}, {"cert", 0644}, {"KEY", 0600}}}, true,
       {"HasQELEncKey", init, init, "InitQELKeys", init, "InitQELKeys", "ReWrapQELKey",
        "HasQELEncKey"}},
      {"every load fails: the error ends the call before the later files",
       {{{"ca", 0644}, {"cert", 0644}, {"key", 0644}}}, {"CA", "CERT", "KEY"}, true, false,
       {"InitQELKeys#1", "InitQELKeys#2", "InitQELKeys#3"}, "InitQELKeys#3 failed",
       {{{"ca", 0644}, {"cert", 0644}, {"key", 0644}}}, false,
       {"HasQELEncKey", init, "InitQELKeys", init, "InitQELKeys", init, "InitQELKeys"}},
      {"a failed re-wrap in the second pass writes nothing more and keeps the flag",
       {{{"ca", 0644}, {"cert", 0644}, {"key", 0644}}}, {"ca", "CERT", "KEY"}, true, true,
       {"ReWrapQELKey#1"}, "ReWrapQELKey#1 failed",
       {{{"ca", 0644}, {"cert", 0644}, {"key", 0644}}}, true,
       {"HasQELEncKey", init, "InitQELKeys", "ReWrapQELKey"}},
      // clang-format on
  };
  const std::array<std::string, 3> fixed = {kCA, kCert, kKey};
  const std::array<std::string, 3> names = {"ca.pem", "cert.pem", "key.pem"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (int i = 0; i < 3; ++i)
      if (c.before[i].content) Write(Installed(fixed[i]), c.before[i].content, c.before[i].mode);
    SetCertPassFlagForTest(c.pass_before);
    CountingKeys keys(c.stored_key, c.failing);
    std::array<std::string, 3> src;
    for (int i = 0; i < 3; ++i) src[i] = Source(c.sources[i], names[i], Installed(fixed[i]));
    platform::Err err = copyCerts(src[0], src[1], src[2]);
    EXPECT_EQ(platform::ErrorText(err), c.error.empty() ? "<nil>" : c.error);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(fixed[i]);
      const std::string path = Installed(fixed[i]);
      const File& want = c.after[i];
      EXPECT_EQ(Read(path), want.content ? std::optional<std::string>(want.content) : std::nullopt);
      if (want.content) {
        EXPECT_EQ(Mode(path), want.mode);
      }
    }
    EXPECT_EQ(CertPassFlagForTest(), c.pass_after);
    EXPECT_EQ(keys.calls, c.calls);
    // Files are written whole: no temporary file stays behind.
    for (const auto& d : {Installed(kCert), Installed(kCA)}) {
      const fs::path dir = fs::path(d).parent_path();
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir))
        EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
    }
  }
}

// A whole-configuration request calls the installation twice: a stored key and a changed
// certificate end with the certificate written once, after the re-wrap, and the flag clear.
TEST_F(CopyCerts, TwoPassesOfOneRequest) {
  Write(Installed(kCert), "cert", 0644);
  Write(Installed(kKey), "KEY", 0600);
  const std::string src = Source("CERT", "cert.pem", "");
  CountingKeys keys(true, {});
  ASSERT_EQ(platform::ErrorText(copyCerts("", src, "")), "<nil>");
  EXPECT_EQ(Read(Installed(kCert)), "cert");
  EXPECT_TRUE(CertPassFlagForTest());
  ASSERT_EQ(platform::ErrorText(copyCerts("", src, "")), "<nil>");
  EXPECT_EQ(Read(Installed(kCert)), "CERT");
  EXPECT_FALSE(CertPassFlagForTest());
  EXPECT_EQ(keys.calls.back(), "ReWrapQELKey");
  // A further request with the same files finds nothing to change.
  keys.calls.clear();
  ASSERT_EQ(platform::ErrorText(copyCerts("", src, "")), "<nil>");
  EXPECT_TRUE(keys.calls.empty());
}

// An installation cut short at each of its steps: the next start finishes a recorded one and
// undoes one that was not recorded, and leaves a matching pair either way.
TEST_F(CopyCerts, StartFinishesOrUndoesAnInstallationCutShort) {
  const std::string cert = Installed(kCert), key = Installed(kKey);
  const std::string new_cert = Root() + "/etc/opt/velmor/qel/certs/.servercert.pem.new";
  const std::string new_key = Root() + "/etc/opt/velmor/qel/certs/.serverkey.pem.new";
  const std::string record = Installed(platform::kServerPairRecord);
  const struct Case {
    std::string name;
    bool cert_staged, key_staged, cert_renamed, key_renamed, recorded;
    const char* started_cert;
    const char* started_key;
  } cases[] = {
      {"the new certificate written", true, false, false, false, false, "cert", "key"},
      {"both new files written", true, true, false, false, false, "cert", "key"},
      {"recorded", true, true, false, false, true, "CERT", "KEY"},
      {"the certificate renamed", false, true, true, false, true, "CERT", "KEY"},
      {"both renamed", false, false, true, true, true, "CERT", "KEY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Write(cert, c.cert_renamed ? "CERT" : "cert", 0644);
    Write(key, c.key_renamed ? "KEY" : "key", 0600);
    if (c.cert_staged) Write(new_cert, "CERT", 0644);
    if (c.key_staged) Write(new_key, "KEY", 0600);
    if (c.recorded) Write(record, "servercert.pem\nserverkey.pem\n", 0600);
    FinishServerPairInstall();
    EXPECT_EQ(Read(cert), c.started_cert);
    EXPECT_EQ(Read(key), c.started_key);
    for (const std::string& gone : {new_cert, new_key, record}) EXPECT_FALSE(fs::exists(gone));
  }
  // A recorded pair that does not match is not installed.
  SetUp();
  Write(cert, "cert", 0644);
  Write(key, "key", 0600);
  Write(new_cert, "CERT", 0644);
  Write(record, "servercert.pem\n", 0600);
  FinishServerPairInstall();
  EXPECT_EQ(Read(cert), "cert");
  for (const std::string& gone : {new_cert, record}) EXPECT_FALSE(fs::exists(gone));
}

TEST_F(CopyCerts, FailuresNameTheFile) {
  const std::string missing = Root() + "/src/none.pem";
  CountingKeys keys(true, {});
  // A source that cannot be read ends the call before the later files and the key's mode.
  Write(Installed(kKey), "key", 0644);
  EXPECT_EQ(platform::ErrorText(copyCerts(missing, Source("CERT", "c.pem", ""), "")),
            "open " + missing + ": no such file or directory");
  EXPECT_EQ(Read(Installed(kCert)), std::nullopt);
  EXPECT_EQ(Mode(Installed(kKey)), 0644u);
  // Sources that are no small regular file fail at once, nothing installed.
  const std::string fifo = Root() + "/src/fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [source, failure] :
       {std::pair<std::string, std::string>{fifo, "read " + fifo + ": not a regular file"},
        {"/dev/zero", "read /dev/zero: not a regular file"},
        {Source(std::string((1 << 20) + 1, 'x'), "big.pem", ""),
         "read " + Root() + "/src/big.pem: file too large"}}) {
    EXPECT_EQ(platform::ErrorText(copyCerts(source, "", "")), failure);
    EXPECT_EQ(Read(Installed(kCA)), std::nullopt);
  }

  // An installed path that cannot be looked up (its directory is a file).
  fs::remove_all(Root() + "/etc/opt/velmor/qel/certs/rootCAs");
  Write(Root() + "/etc/opt/velmor/qel/certs/rootCAs", "not a directory", 0644);
  EXPECT_EQ(platform::ErrorText(copyCerts(Source("CA", "ca.pem", ""), "", "")),
            "stat " + Installed(kCA) + ": not a directory");

  // The installed files' directory is not made here.
  fs::remove_all(Root() + "/etc/opt/velmor/qel/certs/rootCAs");
  EXPECT_EQ(platform::ErrorText(copyCerts(Source("CA", "ca.pem", ""), "", "")),
            "open " + Installed(kCA) + ": no such file or directory");

  // The key's mode is set also when no key was copied, and fails when there is none.
  fs::remove(Installed(kKey));
  EXPECT_EQ(platform::ErrorText(copyCerts("", "", "")),
            "chmod " + Installed(kKey) + ": no such file or directory");

  // An installed file that is a directory is read as one.
  fs::create_directories(Installed(kCert));
  EXPECT_EQ(platform::ErrorText(copyCerts("", Source("CERT", "c.pem", ""), "")),
            "read " + Installed(kCert) + ": is a directory");
  EXPECT_TRUE(keys.calls.empty());
  EXPECT_FALSE(CertPassFlagForTest());
}

}  // namespace
}  // namespace common
