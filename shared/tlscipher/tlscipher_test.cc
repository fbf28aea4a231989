/*
 * Checks the settings readers, the OpenSSL name tables and the choice of client files against real
 * files under a scratch host root. Put writes or removes a settings file there, then a test calls
 * the reader and compares the result with a literal or with what OpenSSL itself reports. The tests
 * share that root, the process's standard output and its working directory. Each test therefore
 * sets up the files it depends on, and redirected output or a changed directory is put back before
 * the test ends.
 */
#include "shared/tlscipher/tlscipher.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "shared/platform/net/ossl.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/tlscipher/client_files.h"
#include "tests/fixtures/scratch_root.h"

namespace {

namespace fs = std::filesystem;
using std::uint16_t;
using ::testing::ElementsAreArray;

// The settings directory is made once, on the first call; later calls return the same string
// without touching the disk, because the static's initializer does not run again.
const std::string& Root() {
  static const std::string root = [] {
    fs::create_directories(qeltest::kScratchRoot.dir + "/etc/opt/velmor/qel");
    return qeltest::kScratchRoot.dir;
  }();
  return root;
}

// Paths as the host sees them, without the scratch root: Put adds Root() in front, and the
// expected error text adds the root through platform::HostPath.
const std::string kCipherPath = "/etc/opt/velmor/qel/cipher.config";
const std::string kTlsPath = "/etc/opt/velmor/qel/tls.config";

// Writes a settings file under the host root; nullptr removes it.
void Put(const std::string& path, const char* content) {
  const std::string full = Root() + path;
  // Removing first lets a null content simply stop here. fs::remove returns false for an absent
  // file instead of throwing, so the first call for a path needs no special case.
  fs::remove(full);
  if (content) std::ofstream(full, std::ios::binary) << content;
}

// Points file descriptor 1 at a temporary file from construction until Release, which catches
// stdio output as well as direct writes to the descriptor. Release has to be called exactly once
// per object: it restores the descriptor, closes both the saved copy and the temporary file, and
// hands back the text.
class StdoutCapture {
 public:
  StdoutCapture() {
    // Text that stdio buffered earlier has to reach the old output now, or it would end up in the
    // capture.
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = dup(STDOUT_FILENO);
    dup2(fileno(file_), STDOUT_FILENO);
  }
  std::string Release() {
    // The flush comes before dup2 because text still buffered would otherwise go to the real
    // output and be missing from the result.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    std::string out;
    // The duplicated descriptor shares its file offset with file_, so after the writes the
    // position is at the end of the text and reading has to start over.
    std::rewind(file_);
    // c is an int so that a byte of 0xff stays distinct from EOF.
    for (int c; (c = std::fgetc(file_)) != EOF;) out += static_cast<char>(c);
    std::fclose(file_);
    return out;
  }

 private:
  std::FILE* file_;
  int saved_;
};

// X25519, P256 and P384 by number, expected whenever no line of the file yields a curve.
const std::vector<uint16_t> kDefaultCurves = {29, 23, 24};

TEST(TLSConfig, Table) {
  const struct {
    const char* name;
    const char* content;  // nullptr: no file
    uint16_t min, max;
    std::vector<uint16_t> curves;
  } cases[] = {
      {"no file", nullptr, 0x0303, 0x0304, kDefaultCurves},
      {"empty file", "", 0x0303, 0x0304, kDefaultCurves},
      {"both TLS13", "min_version=TLS13\nmax_version=TLS13\n", 0x0304, 0x0304, kDefaultCurves},
      {"blank after =", "min_version= TLS11\n", 0x0302, 0x0304, kDefaultCurves},
      {"blank before =", "min_version =TLS13\n", 0x0303, 0x0304, kDefaultCurves},
      {"key in capitals", "MIN_VERSION=TLS13\n", 0x0303, 0x0304, kDefaultCurves},
      {"unknown value", "min_version=TLS1.2\nmax_version=tls13\n", 0x0303, 0x0304, kDefaultCurves},
      {"later line wins", "min_version=TLS10\nmin_version=TLS12\nmin_version=bad\n", 0x0303, 0x0304,
       kDefaultCurves},
      {"min above max", "min_version=TLS13\nmax_version=TLS12\n", 0x0304, 0x0303, kDefaultCurves},
      {"curves in file order", "P384\nX25519\nP384\n", 0x0303, 0x0304, {24, 29, 24}},
      {"P521", "P521", 0x0303, 0x0304, {25}},
      {"comment and wrong case", "# P256\nx25519\n", 0x0303, 0x0304, kDefaultCurves},
      {"CRLF and tabs",
       "\tmin_version=TLS10\r\nmax_version=TLS12 \r\n  P256\r\n",
       0x0301,
       0x0303,
       {23}},
      {"Unicode spaces",
       "\u00a0min_version=\u3000TLS11\u2003\n\u0085P256\u2028\n",
       0x0302,
       0x0304,
       {23}},
      {"zero-width space is no space", "P256\u200b\n", 0x0303, 0x0304, kDefaultCurves},
      {"curve with more on its line", "P256 P384\nP256#x\n", 0x0303, 0x0304, kDefaultCurves},
      {"comment after trimming", "  # min_version=TLS13\n", 0x0303, 0x0304, kDefaultCurves},
  };
  // Each row is read four times, once as a whole and once per getter, so the getters are held to
  // the same result. The rows pin down that a bad value keeps the earlier one (TLS10, TLS12, bad
  // gives 0x0303) and that a minimum above the maximum comes back as written, 0x0304 with 0x0303.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(kTlsPath, c.content);
    const tlscipher::TLSConfig got = tlscipher::readTLSConfig("server");
    EXPECT_EQ(got.min_version, c.min);
    EXPECT_EQ(got.max_version, c.max);
    EXPECT_THAT(got.curves, ElementsAreArray(c.curves));
    EXPECT_EQ(tlscipher::GetMinVersion("server"), c.min);
    EXPECT_EQ(tlscipher::GetMaxVersion("server"), c.max);
    EXPECT_THAT(tlscipher::GetCurvePreferences("server"), ElementsAreArray(c.curves));
  }
}

TEST(TLSConfig, ReadAgainAtEveryCall) {
  Put(kTlsPath, "min_version=TLS13\n");
  EXPECT_EQ(tlscipher::GetMinVersion("server"), 0x0304);
  // Only the file changes between the two calls; a result kept from the first would still be
  // 0x0304.
  Put(kTlsPath, "min_version=TLS11\n");
  EXPECT_EQ(tlscipher::GetMinVersion("server"), 0x0302);
}

TEST(CipherSuites, Table) {
  const struct {
    const char* name;
    const char* content;
    std::vector<uint16_t> suites;
  } cases[] = {
      {"empty file", "", {}},
      {"file order, repeats kept",
       "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\nTLS_RSA_WITH_AES_128_CBC_SHA\n"
       "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
       {0xc02f, 0x002f, 0xc02f}},
      {"Windows line ends and blanks",
       "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256\r\n  TLS_RSA_WITH_RC4_128_SHA \r\n\r\n",
       {0xcca9, 0x0005}},
      {"only a TLS 1.3 suite", "TLS_AES_128_GCM_SHA256\n", {}},
      {"unknown, wrong case, comment, extra text",
       "tls_rsa_with_aes_128_cbc_sha\n# TLS_RSA_WITH_AES_256_CBC_SHA\n"
       "TLS_RSA_WITH_AES_256_CBC_SHA,\nTLS_RSA_WITH_AES_256_CBC_SHA TLS_RSA_WITH_AES_256_CBC_SHA\n",
       {}},
      {"Unicode spaces", "\u00a0TLS_RSA_WITH_AES_256_GCM_SHA384\u2009\n", {0x009d}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(kCipherPath, c.content);
    // The capture spans just the call under test and is released before the ASSERT, which could
    // otherwise leave the test with standard output still redirected.
    StdoutCapture out;
    const auto got = tlscipher::GetCipherSuit("server");
    EXPECT_EQ(out.Release(), "");
    ASSERT_TRUE(got.has_value());
    EXPECT_THAT(*got, ElementsAreArray(c.suites));
  }
}

TEST(CipherSuites, AllNamesOfTheTable) {
  const char* const names[] = {
      "TLS_RSA_WITH_RC4_128_SHA",
      "TLS_RSA_WITH_3DES_EDE_CBC_SHA",
      "TLS_RSA_WITH_AES_128_CBC_SHA",
      "TLS_RSA_WITH_AES_256_CBC_SHA",
      "TLS_RSA_WITH_AES_128_CBC_SHA256",
      "TLS_RSA_WITH_AES_128_GCM_SHA256",
      "TLS_RSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA",
      "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA",
      "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",
      "TLS_ECDHE_RSA_WITH_RC4_128_SHA",
      "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA",
      "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
      "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA",
      "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256",
      "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256",
      "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
      "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
  };
  std::string content;
  for (const char* n : names) content += std::string(n) + "\n";
  Put(kCipherPath, content.c_str());
  const auto got = tlscipher::GetCipherSuit("server");
  ASSERT_TRUE(got.has_value());
  // The loops below pair (*got)[i] with names[i]. That holds only if no name was dropped, so a
  // wrong size stops the test before an index can run past the end.
  ASSERT_EQ(got->size(), std::size(names));

  // Each identifier is the registry's: OpenSSL knows the suite under that identifier with the
  // same standard name, and our OpenSSL name is the one it uses (suites this OpenSSL build
  // lacks, such as RC4, are skipped).
  platform::SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
  ASSERT_NE(ctx, nullptr);
  // Level 0 and the cipher string below admit the weak and unencrypted suites that OpenSSL's
  // defaults leave out.
  SSL_CTX_set_security_level(ctx.get(), 0);
  ASSERT_EQ(SSL_CTX_set_cipher_list(ctx.get(), "ALL:COMPLEMENTOFALL:@SECLEVEL=0"), 1);
  platform::SslPtr ssl(SSL_new(ctx.get()));
  int known = 0;
  for (size_t i = 0; i < std::size(names); ++i) {
    const uint16_t id = (*got)[i];
    // SSL_CIPHER_find takes the identifier as it stands on the wire, high byte first: 0xc02f
    // becomes {0xc0, 0x2f}.
    const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8),
                                    static_cast<unsigned char>(id & 0xff)};
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl.get(), bytes);
    // Checked before the skip, so a suite needs an OpenSSL name even when this build cannot offer
    // it.
    ASSERT_TRUE(tlscipher::OpenSSLCipherName(id).has_value()) << names[i];
    if (!cipher) continue;
    ++known;
    EXPECT_STREQ(SSL_CIPHER_standard_name(cipher), names[i]);
    EXPECT_EQ(SSL_CIPHER_get_name(cipher), *tlscipher::OpenSSLCipherName(id));
  }
  // Keeps the loop from passing with hardly anything compared: at least 15 of the 22 suites have
  // to be known to the library.
  EXPECT_GE(known, 15);
  // And back from each identifier to its name, as the start-up lines write it.
  for (size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(tlscipher::CipherSuiteName((*got)[i]), names[i]);
  }
  EXPECT_FALSE(tlscipher::CipherSuiteName(0x1301).has_value());  // TLS 1.3: in no table
}

TEST(CipherSuites, MissingFileReportsOnStdout) {
  Put(kCipherPath, nullptr);
  StdoutCapture out;
  const auto got = tlscipher::GetCipherSuit("server");
  const std::string printed = out.Release();
  ASSERT_FALSE(got.has_value());
  // The path in the message is the full one under the scratch root, and the same text is expected
  // twice: alone in the returned error and with its prefix on standard output.
  const std::string text =
      "open " + platform::HostPath(kCipherPath) + ": no such file or directory";
  EXPECT_EQ(platform::ErrorText(got.error()), text);
  EXPECT_EQ(printed, "Error reading config file " + text + "\n");
}

TEST(OpenSSLNames, ListsForTheTLSLayer) {
  // An identifier without an OpenSSL name, here 0x1301 in the middle, has to vanish together with
  // its separator, leaving no doubled colon. Group 30 below checks the same at the end of a list.
  EXPECT_EQ(tlscipher::OpenSSLCipherList({0xc02f, 0x1301, 0x009c}),
            "ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256");
  EXPECT_EQ(tlscipher::OpenSSLGroupList({29, 23, 24, 25, 30}), "X25519:P-256:P-384:P-521");
  platform::SslCtxPtr ctx(SSL_CTX_new(TLS_method()));
  // Hands the expected string to OpenSSL, which shows that these spellings are ones it accepts and
  // not just ones the two sides of the comparison share.
  EXPECT_EQ(SSL_CTX_set1_groups_list(ctx.get(), "X25519:P-256:P-384:P-521"), 1);
  EXPECT_EQ(tlscipher::OpenSSLVersion(0x0301), TLS1_VERSION);
  EXPECT_EQ(tlscipher::OpenSSLVersion(0x0304), TLS1_3_VERSION);
  EXPECT_FALSE(tlscipher::OpenSSLVersion(0x0300).has_value());
  EXPECT_EQ(tlscipher::VersionName(0x0301), "TLS10");
  EXPECT_EQ(tlscipher::VersionName(0x0304), "TLS13");
  EXPECT_FALSE(tlscipher::VersionName(0x0300).has_value());
}

// Where each file is in a case: in the working directory's certs/, at the fixed place, both.
enum Place { kNowhere = 0, kLocal = 1, kFixed = 2, kBoth = 3 };

// The local paths are relative, so the test moves into a scratch directory to control what they
// find. The working directory belongs to the whole process, which is why the last step goes back
// to the saved one.
TEST(ClientFiles, WorkingDirectoryFirstThenFixedPlaceEachOnItsOwn) {
  const fs::path work = Root() + "/work";
  const fs::path fixed_certs = Root() + "/etc/opt/velmor/qel/certs";
  fs::create_directories(work);
  const fs::path saved = fs::current_path();
  fs::current_path(work);
  struct Case {
    const char* name;
    Place ca, cert, key;
  };
  const Case cases[] = {
      {"nowhere", kNowhere, kNowhere, kNowhere},
      {"fixed places only", kFixed, kFixed, kFixed},
      {"working directory only", kLocal, kLocal, kLocal},
      {"mixed", kBoth, kFixed, kLocal},
  };
  const std::pair<std::string_view, std::string_view> files[] = {
      {tlscipher::kCAFileLocal, platform::kCAFile},
      {tlscipher::kCertFileLocal, platform::kServerCertFile},
      {tlscipher::kKeyFileLocal, platform::kServerKeyFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both certs directories are cleared so that a file from the previous row cannot be found in
    // this one.
    fs::remove_all(work / "certs");
    fs::remove_all(fixed_certs);
    const Place places[] = {c.ca, c.cert, c.key};
    std::string want[3];
    for (int i = 0; i < 3; ++i) {
      const auto& [local, fixed] = files[i];
      for (const fs::path& p : {fs::path(local), fs::path(platform::HostPath(fixed))}) {
        // The two candidates are told apart by form: a relative path is the local copy, the
        // HostPath result the fixed one. Place works as a bit mask, so kBoth (3) passes both
        // tests, while kFixed (2) fails the one against kLocal (1).
        const bool put = p.is_relative() ? (places[i] & kLocal) : (places[i] & kFixed);
        if (!put) continue;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "pem";
      }
      // The local path is expected when a local copy exists and also when neither does; the fixed
      // path is expected only when the file is there alone. In the "mixed" row this gives local
      // for the CA, fixed for the certificate and local for the key.
      want[i] = (places[i] & kLocal) || !(places[i] & kFixed) ? std::string(local)
                                                              : platform::HostPath(fixed);
    }
    const tlscipher::ClientFiles got = tlscipher::FindClientFiles();
    EXPECT_EQ(got.ca_file, want[0]);
    EXPECT_EQ(got.cert_file, want[1]);
    EXPECT_EQ(got.key_file, want[2]);
  }
  // A "certs" that is a file does not make the path missing: it stays the one used.
  fs::remove_all(work / "certs");
  // With a plain file in place of the directory, looking up a path below it fails with ENOTDIR and
  // not ENOENT. The local path is expected to win even though the fixed copy exists.
  std::ofstream(work / "certs") << "not a directory";
  fs::create_directories(fixed_certs);
  std::ofstream(fixed_certs / "servercert.pem") << "pem";
  EXPECT_EQ(tlscipher::FindCertFile(tlscipher::kCertFileLocal, platform::kServerCertFile),
            "certs/servercert.pem");
  fs::current_path(saved);
}

}  // namespace
