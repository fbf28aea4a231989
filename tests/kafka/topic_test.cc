// Topic creation against the broker stand-in (broker.py), plain and with TLS.
#include "shared/mq/topic.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shared/mq/testing.h"
#include "shared/platform/env.h"
#include "shared/platform/hostpath.h"
#include "tests/fixtures/files.h"
#include "tests/fixtures/log_capture.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  if (pclose(p) != 0) ADD_FAILURE() << "failed: " << cmd;
  return out;
}

// One running stand-in and what it recorded.
struct StandIn {
  fs::path dir;
  std::vector<std::string> addresses;

  void Start(const fs::path& where, const std::string& options) {
    dir = where;
    std::istringstream ports(
        Run(std::string(KAFKA_TEST_DIR) + "/broker.sh start " + dir.string() + " " + options));
    for (std::string port; ports >> port;) addresses.push_back("127.0.0.1:" + port);
  }
  void Stop() const { Run(std::string(KAFKA_TEST_DIR) + "/broker.sh stop " + dir.string()); }

  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir / "requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // The CreateTopics requests for a topic.
  std::vector<nlohmann::json> Creates(const std::string& topic) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : Records()) {
      if (r.value("api", "") == "CreateTopics" && r["topics"][0]["name"] == topic) out.push_back(r);
    }
    return out;
  }
  size_t Connections() const {
    size_t n = 0;
    for (const auto& r : Records()) n += r["event"] == "connect";
    return n;
  }
  void Refuse(const std::string& topic, int code) const {
    std::ofstream(dir / "refusals.json") << nlohmann::json{{topic, code}}.dump();
  }
};

// The stand-ins, the test PKIs and the working directory, shared by every test of this file.
struct World {
  fs::path dir;
  StandIn plain, tls, misnamed;

  World() {
    char tmpl[] = "/tmp/kafka-topics-XXXXXX";
    dir = mkdtemp(tmpl);
    // The host root must be in force before anything reads it.
    setenv("QEL_HOST_ROOT", (dir / "host").c_str(), 1);
    const std::string pki = std::string(KAFKA_TEST_DIR) + "/../fixtures/pki.sh ";
    Run(pki + (dir / "pki").string());
    // A self-signed certificate the stand-in's certificate does not chain to.
    fs::create_directories(dir / "other");
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
        "/CN=other -days 2 -keyout /dev/null -out " +
        (dir / "other/ca.crt").string() + " 2>/dev/null");
    plain.Start(dir / "plain", "--brokers 3");
    const fs::path p = dir / "pki";
    tls.Start(dir / "tls", "--brokers 3 --tls --ca " + (p / "ca.crt").string() + " --cert " +
                               (p / "server.crt").string() + " --key " +
                               (p / "server.key").string());
    // Signed by the test CA, but for a name that no loopback address carries.
    const fs::path m = dir / "misnamed";
    fs::create_directories(m);
    Run("cd " + m.string() +
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
        "/CN=broker.invalid -keyout server.key -out server.csr 2>/dev/null"
        " && printf 'subjectAltName=DNS:broker.invalid\\n' > server.ext"
        " && openssl x509 -req -in server.csr -CA " +
        (p / "ca.crt").string() + " -CAkey " + (p / "ca.key").string() +
        " -CAcreateserial -days 2 -extfile server.ext -out server.crt 2>/dev/null");
    misnamed.Start(m / "broker", "--brokers 2 --tls --ca " + (p / "ca.crt").string() + " --cert " +
                                     (m / "server.crt").string() + " --key " +
                                     (m / "server.key").string());
    fs::current_path(dir);
  }
  ~World() {
    plain.Stop();
    tls.Stop();
    misnamed.Stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

World* world = nullptr;

class Env : public ::testing::Environment {
 public:
  void SetUp() override { world = new World; }
  void TearDown() override {
    delete world;
    world = nullptr;
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// A loopback port nobody listens on.
std::string ClosedAddress() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

void Copy(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

class TopicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mq::SetPauseForTest([this](milliseconds d) { pauses_.push_back(d); });
  }
  void TearDown() override {
    mq::SetPauseForTest(nullptr);
    mq::SetParamReaderForTest(nullptr);
    platform::UnsetEnv("KAFKA_URI");
    platform::UnsetEnv("KAFKA_SECURE_MODE");
    std::error_code ec;
    fs::remove_all(world->dir / "certs", ec);
    fs::remove_all(world->dir / "host", ec);
  }
  static void Settings(const std::string& uri, const std::string& mode) {
    mq::SetParamReaderForTest([uri, mode](std::string_view name) -> platform::Result<std::string> {
      return name == "kafkauri" ? uri : mode;
    });
  }
  // The client certificate and trust anchors, relative to the working directory.
  static void InstallTls(const char* ca_pki) {
    Copy(world->dir / ca_pki / "ca.crt", "certs/rootCAs/SSCert.pem");
    Copy(world->dir / "pki/client.crt", "certs/servercert.pem");
    Copy(world->dir / "pki/client.key", "certs/serverkey.pem");
  }

  std::vector<milliseconds> pauses_;
};

TEST_F(TopicTest, BrokerListGivesReplication) {
  const StandIn& s = world->plain;
  const auto& a = s.addresses;
  struct Case {
    const char* topic;
    std::string uri;
    int replication;  // 0: nothing is created and nobody is contacted
  };
  const Case cases[] = {
      {"one", a[1], 0},
      {"three", Join({a[0], a[1], a[2]}), 3},
      {"trailing", a[2] + ",", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    Settings(c.uri, "no");
    const size_t connections = s.Connections();
    EXPECT_EQ(mq::CreateTopic(c.topic), nullptr);
    const auto creates = s.Creates(c.topic);
    if (c.replication == 0) {
      EXPECT_TRUE(creates.empty());
      EXPECT_EQ(s.Connections(), connections);
      continue;
    }
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0]["topics"][0], (nlohmann::json{{"name", c.topic},
                                                       {"partitions", 1},
                                                       {"replication_factor", c.replication},
                                                       {"assignments", nlohmann::json::array()},
                                                       {"configs", nlohmann::json::array()}}));
    EXPECT_EQ(creates[0]["validate_only"], false);
  }
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(TopicTest, SecureMode) {
  struct Case {
    const char* topic;
    const char* mode;
    const char* ca;     // nullptr: plain stand-in, no TLS files; "": a CA file without certificates
    const char* error;  // nullptr: created
    const StandIn* at = nullptr;
  };
  const Case cases[] = {
      {"plain-No", "No", nullptr, nullptr},
      {"tls-yes", "yes", "pki", nullptr},
      {"tls-true", "true", "pki", nullptr},
      {"tls-wrong-ca", "yes", "other", "certificate verify failed"},
      // Not the system's trust store: nothing can be verified.
      {"tls-empty-ca", "yes", "", "no trust anchor"},
      // The broker's certificate must name the host dialled.
      {"tls-misnamed", "yes", "pki", "certificate verify failed", &world->misnamed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    const StandIn& s = c.at ? *c.at : c.ca ? world->tls : world->plain;
    if (c.ca) InstallTls(*c.ca ? c.ca : "pki");
    if (c.ca && !*c.ca) std::ofstream("certs/rootCAs/SSCert.pem") << "no certificate here\n";
    Settings(Join(s.addresses), c.mode);
    pauses_.clear();
    qeltest::LogCapture log;
    const platform::Err err = mq::CreateTopic(c.topic);
    EXPECT_EQ(s.Creates(c.topic).size(), c.error ? 0u : 1u);
    if (!c.error) {
      EXPECT_EQ(err, nullptr) << platform::ErrorText(err);
    } else {
      EXPECT_NE(platform::ErrorText(err).find(c.error), std::string::npos)
          << platform::ErrorText(err);
      EXPECT_EQ(pauses_, std::vector<milliseconds>(3, milliseconds(3000)));
      EXPECT_NE(log.Text().find("Error while initializing new Kafka ClusterAdmin, "),
                std::string::npos)
          << log.Text();
    }
  }
}

TEST_F(TopicTest, TlsFilesMissing) {
  Settings(Join(world->tls.addresses), "yes");
  qeltest::LogCapture log;
  EXPECT_EQ(platform::ErrorText(mq::CreateTopic("no-files")),
            "open certs/rootCAs/SSCert.pem: no such file or directory");
  EXPECT_NE(log.Text().find("Error while initializing TLS, open certs/rootCAs/SSCert.pem"),
            std::string::npos)
      << log.Text();
  EXPECT_TRUE(world->tls.Creates("no-files").empty());
}

TEST_F(TopicTest, FilesFromConfigurationDirectory) {
  const fs::path certs = platform::HostPath("/etc/opt/velmor/qel/certs");
  Copy(world->dir / "pki/ca.crt", certs / "rootCAs/SSCert.pem");
  Copy(world->dir / "pki/client.crt", certs / "servercert.pem");
  Copy(world->dir / "pki/client.key", certs / "serverkey.pem");
  Settings(Join(world->tls.addresses), "yes");
  EXPECT_EQ(mq::CreateTopic("host-files"), nullptr);
  EXPECT_EQ(world->tls.Creates("host-files").size(), 1u);
}

TEST_F(TopicTest, EnvironmentFallback) {
  const StandIn& s = world->plain;
  Settings("", "yes");
  platform::SetEnv("KAFKA_URI", Join({s.addresses[0], s.addresses[1]}));
  platform::SetEnv("KAFKA_SECURE_MODE", "NO");
  EXPECT_EQ(mq::CreateTopic("from-env"), nullptr);
  const auto creates = s.Creates("from-env");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["topics"][0]["replication_factor"], 2);

  platform::SetEnv("KAFKA_SECURE_MODE", "");
  qeltest::LogCapture log;
  EXPECT_EQ(platform::ErrorText(mq::CreateTopic("from-env-no-mode")),
            "ErrInvalidInput: Invalid Kafka details");
  EXPECT_NE(log.Text().find("Invalid Kafka details: <nil>"), std::string::npos) << log.Text();
  EXPECT_TRUE(s.Creates("from-env-no-mode").empty());
}

TEST_F(TopicTest, ExistingTopicSucceeds) {
  const StandIn& s = world->plain;
  Settings(Join(s.addresses), "no");
  ASSERT_EQ(mq::CreateTopic("again"), nullptr);
  qeltest::LogCapture log;
  EXPECT_EQ(mq::CreateTopic("again"), nullptr);
  EXPECT_EQ(s.Creates("again").size(), 2u);
  EXPECT_NE(log.Text().find("Error while creating new Kafka topic again, Broker: Topic already "
                            "exists - Topic 'again' already exists."),
            std::string::npos)
      << log.Text();
}

TEST_F(TopicTest, RefusalFails) {
  const StandIn& s = world->plain;
  const auto& a = s.addresses;
  struct Case {
    const char* topic;
    std::string uri;
    int scripted;  // 0: the broker's own refusal
    const char* error;
  };
  const Case cases[] = {
      {"too-wide", Join({a[0], a[1], a[2], a[0]}), 0,
       "Broker: Invalid replication factor - Replication factor: 4 larger than available "
       "brokers: 3."},
      {"scripted", Join(a), 40, "Broker: Configuration is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    if (c.scripted) s.Refuse(c.topic, c.scripted);
    Settings(c.uri, "no");
    qeltest::LogCapture log;
    EXPECT_EQ(platform::ErrorText(mq::CreateTopic(c.topic)), c.error);
    EXPECT_NE(log.Text().find(std::string("Error while creating new Kafka topic ") + c.topic +
                              ", " + c.error),
              std::string::npos)
        << log.Text();
    EXPECT_EQ(s.Creates(c.topic).size(), 1u);
  }
}

TEST_F(TopicTest, NoBrokerAnswers) {
  Settings(Join({ClosedAddress(), ClosedAddress()}), "no");
  qeltest::LogCapture log;
  const platform::Err err = mq::CreateTopic("nobody");
  EXPECT_NE(platform::ErrorText(err).find("Connection refused"), std::string::npos)
      << platform::ErrorText(err);
  EXPECT_EQ(pauses_, std::vector<milliseconds>(3, milliseconds(3000)));
  EXPECT_NE(log.Text().find("Error while initializing new Kafka ClusterAdmin, " +
                            platform::ErrorText(err)),
            std::string::npos)
      << log.Text();
}

}  // namespace
