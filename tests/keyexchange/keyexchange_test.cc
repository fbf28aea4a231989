/*
 * Checks how registering a scale server fails when the main server never answers, and how the key
 * pair in the certificate directory is created by eight threads at once or refused when that
 * directory is missing. The tests share that directory, and each puts it into the state it needs:
 * the first installs a certificate, its key and the trust anchors, the second deletes a key pair
 * left there, the third removes the directory.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/common/keys_db.h"
#include "config/common/scale.h"
#include "shared/platform/os/env.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/vxterr/error.h"
#include "tests/fixtures/files.h"
#include "tests/fixtures/scratch_root.h"
#include "tests/fixtures/silent_port.h"
#include "tests/fixtures/standin.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bound by reference, so static initialisation copies no string here; the path is read where it is
// used.
const std::string& kRoot = qeltest::kScratchRoot.dir;

const std::string kCerts = "/etc/opt/velmor/qel/certs";

// An error without a code gives "<plain>", so a comparison with an expected code fails with
// readable text instead of on a null pointer.
std::string Code(const platform::Err& err) {
  const auto* e = vxterr::AsError(err);
  return e ? e->Code().String() : "<plain>";
}

// A certificate and key for the client side, and the system trust anchors (the test CA).
void PutPki() {
  const std::string pki = kRoot + "/pki";
  const std::string source = platform::GetEnv("QEL_SOURCE_DIR");
  ASSERT_EQ(std::system(("bash " + source + "/tests/fixtures/pki.sh " + pki).c_str()), 0);
  // copy_file creates no directories, so both targets must exist before the copies below.
  fs::create_directories(platform::HostPath(kCerts));
  fs::create_directories(platform::HostPath("/etc/ssl/certs"));
  // The PKI's server pair serves as the client's own here.
  fs::copy_file(pki + "/server.crt", platform::HostPath(kCerts + "/servercert.pem"),
                fs::copy_options::overwrite_existing);
  fs::copy_file(pki + "/server.key", platform::HostPath(kCerts + "/serverkey.pem"),
                fs::copy_options::overwrite_existing);
  fs::copy_file(pki + "/ca.crt", platform::HostPath("/etc/ssl/certs/ca-certificates.crt"),
                fs::copy_options::overwrite_existing);
}

// The modulus of a PEM key file as openssl prints it ("Modulus=..."), "" when it cannot.
std::string Modulus(const std::string& path, bool is_public) {
  // The two halves of an RSA pair share one modulus, so equal output for a private and a public
  // file shows that they belong together.
  const std::string cmd = std::string("openssl rsa ") + (is_public ? "-RSAPublicKey_in " : "") +
                          "-in '" + path + "' -noout -modulus 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST(KeyExchange, MainServerThatNeverAnswers) {
  PutPki();
  standin::Kit kit;
  kit.InstallAt(platform::HostPath(platform::kScaleConfigScript));
  qeltest::SilentPort silent;
  // Points the client at the silent port.
  platform::SetEnv(common::kKeyExchangePortEnv, std::to_string(silent.Port()));
  const std::chrono::milliseconds limit = 300ms;
  common::SetKeyExchangeTimeout(&limit);

  common::ServerCertBundle bundle;
  bundle.QelServer = "127.0.0.1";
  platform::Err err = common::RegisterScaleServer(bundle);
  // Undone ahead of the assertions: a fatal one returns from the test at once and would leave the
  // short limit in force.
  common::SetKeyExchangeTimeout(nullptr);

  ASSERT_NE(err, nullptr);
  EXPECT_EQ(Code(err), "ErrContactingPolicyFailed");
  const std::string text = err->Error();
  // Checked in two pieces, because the port between them changes from run to run.
  EXPECT_NE(text.find("Unable to fetch values from service, Post \"https://127.0.0.1:"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("/api/v1/config/registerscalewithqel\": "), std::string::npos) << text;
  // The exchange failed first, so the configuration script was not run.
  EXPECT_TRUE(kit.Calls().empty());
  // The key pair made on the way stays.
  EXPECT_TRUE(fs::exists(platform::HostPath(kCerts + "/eprivatekey.pem")));
}

// Requests at once on a server without a key pair (each reads the public key once its creation
// returned, as the key exchange does) all see one pair, which no later creation replaces.
TEST(ChainCerts, RequestsAtOnceSeeOnePair) {
  fs::create_directories(platform::HostPath(kCerts));
  fs::remove(platform::HostPath(kCerts + "/eprivatekey.pem"));
  fs::remove(platform::HostPath(kCerts + "/epublickey.pem"));
  const std::string public_path = platform::HostPath(kCerts + "/epublickey.pem");
  std::vector<std::thread> threads;
  // Both vectors get their full size before a thread starts, and each thread writes only its own
  // element, so no lock is needed.
  std::vector<platform::Err> errs(8);
  std::vector<std::string> seen(errs.size());
  for (std::size_t i = 0; i < errs.size(); ++i) {
    threads.emplace_back([&, i] {
      errs[i] = common::CreateChainCerts();
      seen[i] = qeltest::ReadFile(public_path);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& err : errs) EXPECT_EQ(err, nullptr) << platform::ErrorText(err);
  const std::string last = qeltest::ReadFile(public_path);
  // A creation that replaced the pair after another thread had read it would make that thread's
  // text differ from the last one.
  for (const std::string& s : seen) EXPECT_EQ(s, last);
  const std::string modulus = Modulus(platform::HostPath(kCerts + "/eprivatekey.pem"), false);
  // Without this, two failed openssl runs would compare equal as empty strings.
  EXPECT_TRUE(modulus.starts_with("Modulus=")) << modulus;
  EXPECT_EQ(Modulus(public_path, true), modulus);
}

TEST(ChainCerts, FailedCreationIsItsError) {
  fs::remove_all(platform::HostPath(kCerts));
  platform::Err err = common::CreateChainCerts();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(Code(err), "ErrConfigWriteFailed");
  // The path is built from the directory with a trailing slash and a name with a leading one, as
  // the message spells it.
  EXPECT_EQ(err->Error(), "ErrConfigWriteFailed: Failed to write private key, open " +
                              platform::HostPath(kCerts + "/") +
                              "/eprivatekey.pem: no such file or directory");
}

}  // namespace
