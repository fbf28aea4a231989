/*
 * Checks how the Kafka settings are read, how broker lists and TLS files are checked, and where
 * topic creation stops early, all without a running broker. One scratch directory serves the whole
 * process as working directory and holds the host root, so both places searched for TLS files lie
 * inside it. Tests supply parameters through the connect hooks or a fake store, then compare
 * results, error texts and captured log lines. The fixture clears hooks, environment and installed
 * files after each test, but leaves the generated PKI for later ones.
 */
#include "shared/mq/topic.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "shared/platform/os/env.h"
#include "shared/platform/os/hostpath.h"
#include "shared/vxterr/error.h"
#include "tests/fixtures/fake_store.h"
#include "tests/fixtures/files.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/shell.h"

namespace mq {
namespace {

namespace fs = std::filesystem;

// A scratch tree: the working directory of the tests and, below it, the host root.
struct Tree {
  fs::path dir;
  Tree() {
    char tmpl[] = "/tmp/mq-test-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array
    // and not a pointer to a literal.
    dir = mkdtemp(tmpl);
    // The last argument replaces a host root already set in the environment.
    setenv("QEL_HOST_ROOT", (dir / "host").c_str(), 1);
    // Relative paths such as "certs/..." resolve below the scratch directory from here on.
    fs::current_path(dir);
  }
  ~Tree() {
    std::error_code ec;
    // The error_code overload does not throw on a failed removal, which in a destructor would end
    // the process.
    fs::remove_all(dir, ec);
  }
};

// Set up before main, so the host root is in force before anything reads it.
Tree& Scratch() {
  static Tree tree;
  return tree;
}
const Tree& kScratchAtStart = Scratch();

// The test PKI, made on first use.
fs::path Pki() {
  // The static makes the script run once per process. Its outcome is kept, so after a failure each
  // test that asks for the PKI reports it.
  static const bool made = [] {
    const std::string script = qeltest::SourceDir() + "/tests/fixtures/pki.sh ";
    return std::system((script + (Scratch().dir / "pki").string()).c_str()) == 0;
  }();
  EXPECT_TRUE(made) << "pki.sh failed";
  return Scratch().dir / "pki";
}

// Parameters as the store would hold them; a missing entry reads as a failure.
void UseParams(std::map<std::string, std::optional<std::string>> params) {
  // The reader keeps its own copy of the map, since it runs after this function has returned. A
  // name absent from the map reads as an empty string, and a name mapped to nullopt fails the
  // read.
  SetConnectHooks(
      {.param_reader = [params](std::string_view name) -> platform::Result<std::string> {
        auto it = params.find(std::string(name));
        if (it == params.end()) return std::string();
        if (!it->second) return platform::Fail(platform::NewError("zk: node does not exist"));
        return *it->second;
      }});
}

// A null value unsets the variable, so a table row can tell an unset variable from an empty one
// and nothing carries over from the row before.
void SetEnv(const char* name, const char* value) {
  if (value) {
    platform::SetEnv(name, value);
  } else {
    platform::UnsetEnv(name);
  }
}

class MqTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // An empty set of hooks brings back the real parameter reader and pause, on which the fake
    // store test depends.
    SetConnectHooks({});
    platform::UnsetEnv("KAFKA_URI");
    platform::UnsetEnv("KAFKA_SECURE_MODE");
    // Files left here would be found by the next test, because "certs/" is searched before the
    // configuration directory.
    fs::remove_all(Scratch().dir / "certs");
    fs::remove_all(Scratch().dir / "host");
  }
};

struct ConfigCase {
  const char* what;
  std::optional<std::string> uri;   // nullopt: the read fails
  std::optional<std::string> mode;  // nullopt: the read fails
  const char* env_uri;
  const char* env_mode;
  std::string address;
  bool secure;
  // Any other value is the text of the expected error code.
  const char* code;    // "" no error, "plain" the read error itself
  bool cause = false;  // the read error is the cause of the coded error
};

// The environment replaces both values or neither: an empty or unreadable kafkauri switches
// address and mode to the environment, while an empty mode beside a stored address is an error
// even if KAFKA_SECURE_MODE is set. Only "no", in any case, turns TLS off, so "nope" leaves it on.
// An unreadable kafkauri with a complete environment yields usable settings and the read error
// together.
TEST_F(MqTest, SettingsFromStoreOrEnvironment) {
  const ConfigCase cases[] = {
      {"store, yes", "h1:1,h2:2", "yes", nullptr, nullptr, "h1:1,h2:2", true, ""},
      {"store, No", "h1:1,h2:2", "No", nullptr, nullptr, "h1:1,h2:2", false, ""},
      {"store, NO", "h1:1", "NO", nullptr, nullptr, "h1:1", false, ""},
      {"store, true", "h1:1", "true", nullptr, nullptr, "h1:1", true, ""},
      {"store, nope", "h1:1", "nope", nullptr, nullptr, "h1:1", true, ""},
      {"store empty, env", "", "yes", "e1:1,e2:2", "no", "e1:1,e2:2", false, ""},
      {"store empty, env mode empty", "", "yes", "e1:1,e2:2", "", "", false, "ErrInvalidInput"},
      {"store empty, env unset", "", "yes", nullptr, nullptr, "", false, "ErrInvalidInput"},
      {"store mode empty", "h1:1", "", "e1:1", "yes", "", false, "ErrInvalidInput"},
      {"uri unreadable, env", std::nullopt, "yes", "e1:1,e2:2", "yes", "e1:1,e2:2", true, "plain"},
      {"uri unreadable, no env", std::nullopt, "yes", nullptr, nullptr, "", false,
       "ErrInvalidInput", true},
      {"mode unreadable", "h1:1", std::nullopt, nullptr, nullptr, "", false, "ErrInvalidInput",
       true},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.what);
    UseParams({{"kafkauri", c.uri}, {"kafkasecuremode", c.mode}});
    SetEnv("KAFKA_URI", c.env_uri);
    SetEnv("KAFKA_SECURE_MODE", c.env_mode);
    // Created anew for each row before the call, so the log text checked below belongs to this
    // row.
    qeltest::LogCapture log;
    const BrokerSettings got = getConfig();
    EXPECT_EQ(got.address, c.address);
    EXPECT_EQ(got.secure, c.secure);
    if (std::string(c.code).empty()) {
      EXPECT_EQ(got.err, nullptr) << platform::ErrorText(got.err);
    } else if (std::string(c.code) == "plain") {
      EXPECT_EQ(platform::ErrorText(got.err), "zk: node does not exist");
    } else {
      const vxterr::Error* coded = vxterr::AsError(got.err);
      // Must stop here on null, as the next lines dereference the coded error.
      ASSERT_NE(coded, nullptr) << platform::ErrorText(got.err);
      EXPECT_EQ(coded->Code().text(), c.code);
      EXPECT_EQ(coded->Message(), "Invalid Kafka details");
      EXPECT_EQ(platform::ErrorText(got.err),
                c.cause ? "ErrInvalidInput: Invalid Kafka details, zk: node does not exist"
                        : "ErrInvalidInput: Invalid Kafka details");
      // The log line joins message and cause with a colon, the error text above with a comma.
      // Without a cause the log shows "<nil>".
      EXPECT_NE(log.Text().find(c.cause ? "Invalid Kafka details: zk: node does not exist"
                                        : "Invalid Kafka details: <nil>"),
                std::string::npos)
          << log.Text();
    }
  }
}

// The settings come from the coordination store's parameters; kafkasecuremode has its default.
TEST_F(MqTest, ReadsTheCoordinationStore) {
  // No hook is set in this test, so getConfig reads through the coordination store's own path.
  qeltest::ScopedFakeStore zk;
  zk.Put("kafkauri", "h1:1,h2:2");
  const BrokerSettings got = getConfig();
  EXPECT_EQ(got.address, "h1:1,h2:2");
  EXPECT_TRUE(got.secure);
  EXPECT_EQ(got.err, nullptr) << platform::ErrorText(got.err);
  // Only kafkauri was put, so the "yes" found here got into the store during the read.
  EXPECT_EQ(zk.Get("kafkasecuremode"), "yes");
}

// The read error wins even when the environment supplies usable settings.
TEST_F(MqTest, UnreadableParameterFailsCreation) {
  // The mode needs no entry: once kafkauri fails, the mode is taken from the environment too.
  UseParams({{"kafkauri", std::nullopt}});
  // Two addresses, since a single one would end the creation with success as soon as the read
  // error was no longer returned first.
  SetEnv("KAFKA_URI", "127.0.0.1:1,127.0.0.1:2");
  SetEnv("KAFKA_SECURE_MODE", "no");
  qeltest::LogCapture log;
  EXPECT_EQ(platform::ErrorText(CreateTopic("t")), "zk: node does not exist");
  EXPECT_NE(
      log.Text().find("Error while getting configured Kafka details, zk: node does not exist"),
      std::string::npos)
      << log.Text();
}

// Ports the client library would wrap are refused before a client is made; a broker without a
// port keeps the client's default.
TEST_F(MqTest, BrokerPortsOutOfRange) {
  // The first list passes in full: spaces are trimmed, a scheme is cut off, a bracketed address
  // counts as having a port only when ":" follows the "]", and the empty piece after the last
  // comma is skipped. The second bad port is 2 to the power of 64, one more than a 64-bit integer
  // holds. The error quotes the trimmed piece with its scheme, not the whole list.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:9092, b:1,[::1]:65535,c,[::1],PLAINTEXT://d:9093,", "<nil>"},
      {"127.0.0.1:9092,127.0.0.1:119315",
       "invalid broker address \"127.0.0.1:119315\": not a port number from 1 to 65535"},
      {" [::1]:18446744073709551616 ",
       "invalid broker address \"[::1]:18446744073709551616\": not a port number from 1 to 65535"},
      {"SSL://e:0", "invalid broker address \"SSL://e:0\": not a port number from 1 to 65535"},
      {"f:", "invalid broker address \"f:\": not a port number from 1 to 65535"},
  };
  for (const auto& [brokers, error] : cases) {
    EXPECT_EQ(platform::ErrorText(CheckBrokerPorts(brokers)), error) << brokers;
  }
  // The port check comes before the client is opened, so the one-second time-out plays no part.
  EXPECT_EQ(platform::ErrorText(ProbeBrokers("127.0.0.1:70000", nullptr, std::chrono::seconds(1))),
            "invalid broker address \"127.0.0.1:70000\": not a port number from 1 to 65535");
  // The list needs its comma: CreateTopic returns success for a single address before it looks at
  // ports.
  UseParams({{"kafkauri", "127.0.0.1:1,127.0.0.1:99999"}, {"kafkasecuremode", "no"}});
  EXPECT_EQ(platform::ErrorText(CreateTopic("t")),
            "invalid broker address \"127.0.0.1:99999\": not a port number from 1 to 65535");
}

// One address: nothing is built, so missing TLS files do not matter.
TEST_F(MqTest, SingleAddressDoesNothing) {
  UseParams({{"kafkauri", "127.0.0.1:1"}, {"kafkasecuremode", "yes"}});
  qeltest::LogCapture log;
  EXPECT_EQ(CreateTopic("t"), nullptr);
  // Reading the TLS files would fail here and log a line with "TLS" in it, so its absence shows
  // that the step was not reached.
  EXPECT_EQ(log.Text().find("TLS"), std::string::npos) << log.Text();
}

void Copy(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Places the files of a PKI under a base ("certs/" or the host's configuration directory).
void Install(const fs::path& pki, const fs::path& certs, bool ca, bool cert, bool key) {
  if (ca) Copy(pki / "ca.crt", certs / "rootCAs/SSCert.pem");
  if (cert) Copy(pki / "client.crt", certs / "servercert.pem");
  if (key) Copy(pki / "client.key", certs / "serverkey.pem");
}

// The CA file is read before the pair, so with nothing installed the error names the CA file, and
// the pair's errors show only once the CA is in place. The log prefix tells the two stages apart.
TEST_F(MqTest, TlsFilesFailures) {
  const fs::path pki = Pki();
  struct Case {
    const char* what;
    bool ca, cert, key;
    bool mismatched_key;
    const char* error;
    const char* log;
  };
  const Case cases[] = {
      {"nothing", false, false, false, false,
       "open certs/rootCAs/SSCert.pem: no such file or directory",
       "Error while reading CA cert file, "},
      {"no certificate", true, false, true, false,
       "open certs/servercert.pem: no such file or directory",
       "Error while loading certificate and key pair, "},
      {"no key", true, true, false, false, "open certs/serverkey.pem: no such file or directory",
       "Error while loading certificate and key pair, "},
      {"key of another pair", true, true, true, true, "tls: private key does not match public key",
       "Error while loading certificate and key pair, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the previous row installed; otherwise a file meant to be missing would still be
    // there.
    fs::remove_all("certs");
    Install(pki, "certs", c.ca, c.cert, c.key);
    // Overwrites the client's key with the CA's: a readable key that does not belong to the
    // certificate.
    if (c.mismatched_key) Copy(pki / "ca.key", "certs/serverkey.pem");
    qeltest::LogCapture log;
    auto tls = initTLS();
    ASSERT_FALSE(tls.has_value());
    EXPECT_EQ(platform::ErrorText(tls.error()), c.error);
    EXPECT_NE(log.Text().find(std::string(c.log) + c.error), std::string::npos) << log.Text();
  }
}

TEST_F(MqTest, TlsFilesSearchOrder) {
  const fs::path pki = Pki();
  const fs::path host_certs = platform::HostPath("/etc/opt/velmor/qel/certs");
  // Stops before anything is written if the host root is not in force, as the copies would then go
  // to the machine's real configuration directory.
  ASSERT_NE(host_certs.string(), "/etc/opt/velmor/qel/certs");

  // Only the configuration directory has them.
  Install(pki, host_certs, true, true, true);
  auto tls = initTLS();
  ASSERT_TRUE(tls.has_value()) << platform::ErrorText(tls.error());
  EXPECT_EQ(tls->ca_pem, qeltest::ReadFile(pki / "ca.crt"));
  EXPECT_EQ(tls->cert_pem, qeltest::ReadFile(pki / "client.crt"));
  EXPECT_EQ(tls->key_pem, qeltest::ReadFile(pki / "client.key"));

  // Each relative copy is preferred on its own.
  Copy(pki / "server.crt", "certs/rootCAs/SSCert.pem");
  tls = initTLS();
  ASSERT_TRUE(tls.has_value()) << platform::ErrorText(tls.error());
  EXPECT_EQ(tls->ca_pem, qeltest::ReadFile(pki / "server.crt"));
  EXPECT_EQ(tls->cert_pem, qeltest::ReadFile(pki / "client.crt"));

  // Text around the certificates of the CA file is not passed on.
  std::ofstream("certs/rootCAs/SSCert.pem") << "junk\n"
                                            << qeltest::ReadFile(pki / "server.crt") << "tail\n";
  tls = initTLS();
  ASSERT_TRUE(tls.has_value()) << platform::ErrorText(tls.error());
  EXPECT_EQ(tls->ca_pem, qeltest::ReadFile(pki / "server.crt"));
}

}  // namespace
}  // namespace mq
