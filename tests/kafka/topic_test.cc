// Topic creation against a real Kafka cluster of two brokers (tests/fixtures/kafka.sh), plain and
// over TLS with the client certificate, as the brokers' own logs record it; and against the
// stand-in whose reply cannot be read (tests/fixtures/broker_standin.py), for a request that
// fails as a whole.
#include "shared/mq/topic.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/platform/os/env.h"
#include "shared/platform/os/hostpath.h"
#include "tests/fixtures/files.h"
#include "tests/fixtures/kafka_fixture.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/shell.h"
#include "tests/fixtures/silent_port.h"

namespace {

namespace fs = std::filesystem;
using qeltest::Quote;
using qeltest::Sh;
using std::chrono::milliseconds;

// The brokers, the stand-in, the test PKIs and the working directory, shared by every test of
// this file.
struct World {
  fs::path dir;
  std::optional<kafkatest::Cluster> kafka;
  std::string garbled;  // the stand-in's address

  World() {
    char tmpl[] = "/tmp/kafka-topics-XXXXXX";
    dir = mkdtemp(tmpl);
    // The host root must be in force before anything reads it.
    setenv("QEL_HOST_ROOT", (dir / "host").c_str(), 1);
    const std::string fixtures = qeltest::SourceDir() + "/tests/fixtures/";
    Sh("bash " + Quote(fixtures + "pki.sh") + " " + Quote((dir / "pki").string()));
    kafka.emplace((dir / "kafka").string(), (dir / "pki").string(), 2, /*tls12_listener=*/true);
    // A self-signed certificate the brokers' certificates do not chain to.
    fs::create_directories(dir / "other");
    Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
       "/CN=other -days 2 -keyout /dev/null -out " +
       Quote((dir / "other/ca.crt").string()) + " 2>/dev/null");
    std::istringstream port(Sh("bash " + Quote(fixtures + "broker_standin.sh") + " start " +
                               Quote((dir / "garbled").string())));
    int garbled_port = 0;
    port >> garbled_port;
    garbled = "127.0.0.1:" + std::to_string(garbled_port);
    EXPECT_TRUE(kafka->Ready()) << "the Kafka cluster did not start";
    fs::current_path(dir);
  }
  ~World() {
    kafka.reset();
    Sh("bash " + Quote(qeltest::SourceDir() + "/tests/fixtures/broker_standin.sh") + " stop " +
       Quote((dir / "garbled").string()));
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  const kafkatest::Node& Node(int i) const { return kafka->Node(i); }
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

std::string Plain() { return Join({world->Node(0).Plain(), world->Node(1).Plain()}); }
std::string Tls() { return Join({world->Node(0).Tls(), world->Node(1).Tls()}); }

// The controller's record of each creation of the topic, in order: the request's partitions,
// replication factor, assignments and settings, then its result, as in
// "numPartitions=1, replicationFactor=2, assignments=[], configs=[]): SUCCESS".
std::vector<std::string> Creations(const std::string& topic) {
  std::vector<std::string> out;
  const std::string key = "CreateTopics result(s): CreatableTopic(name='" + topic + "', ";
  std::istringstream log(world->Node(0).Log());
  for (std::string line; std::getline(log, line);) {
    if (auto at = line.find(key); at != std::string::npos) {
      out.push_back(line.substr(at + key.size()));
    }
  }
  return out;
}

// The principal and listener of the client that asked a broker to create the topic, as in
// "User:CN=client SSL". The broker logs a request once its answer is sent, so this waits up to
// 10 s for the entry.
std::string Requester(const std::string& topic) {
  for (int i = 0; i < 200; ++i) {
    for (int n = 0; n < 2; ++n) {
      for (const auto& r : world->Node(n).Requests("CREATE_TOPICS")) {
        if (r.value("isForwarded", true) || r["request"]["topics"][0]["name"] != topic) continue;
        return r.value("principal", "") + " " + r.value("listener", "");
      }
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  return "";
}

// A loopback port nobody listens on (once the silent port is closed).
std::string ClosedAddress() { return qeltest::SilentPort().Address(); }

void Copy(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

class TopicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks_.pause = [this](milliseconds d) { pauses_.push_back(d); };
    mq::SetConnectHooks(hooks_);
  }
  void TearDown() override {
    mq::SetConnectHooks({});
    platform::UnsetEnv("KAFKA_URI");
    platform::UnsetEnv("KAFKA_SECURE_MODE");
    std::error_code ec;
    fs::remove_all(world->dir / "certs", ec);
    fs::remove_all(world->dir / "host", ec);
  }
  void Settings(const std::string& uri, const std::string& mode) {
    hooks_.param_reader = [uri, mode](std::string_view name) -> platform::Result<std::string> {
      return name == "kafkauri" ? uri : mode;
    };
    mq::SetConnectHooks(hooks_);
  }
  // The client certificate and trust anchors, relative to the working directory.
  static void InstallTls(const char* ca_pki) {
    Copy(world->dir / ca_pki / "ca.crt", "certs/rootCAs/SSCert.pem");
    Copy(world->dir / "pki/client.crt", "certs/servercert.pem");
    Copy(world->dir / "pki/client.key", "certs/serverkey.pem");
  }

  std::vector<milliseconds> pauses_;
  mq::ConnectHooks hooks_;
};

constexpr char kCreated[] =
    "numPartitions=1, replicationFactor=2, assignments=[], configs=[]): SUCCESS";

// One partition and a replica per entry of the list, empty entries too; the broker refuses a
// factor above its two brokers, which is logged and no failure.
TEST_F(TopicTest, BrokerListGivesReplication) {
  const auto& n0 = world->Node(0);
  const auto& n1 = world->Node(1);
  struct Case {
    const char* topic;
    std::string uri;
    const char* creation;  // nullptr: nothing is created and nobody is contacted
    const char* logged = nullptr;
  };
  const Case cases[] = {
      {"one", ClosedAddress(), nullptr},
      {"two", Join({n0.Plain(), n1.Plain()}), kCreated},
      {"trailing", n1.Plain() + ",", kCreated},
      {"three", Join({n0.Plain(), n1.Plain(), n0.Plain()}),
       "numPartitions=1, replicationFactor=3, assignments=[], configs=[]): "
       "INVALID_REPLICATION_FACTOR (Unable to replicate the partition 3 time(s)",
       "Error while creating new Kafka topic three, Broker: Invalid replication factor - Unable "
       "to replicate the partition 3 time(s): The target replication factor of 3 cannot be "
       "reached because only 2 broker(s) are registered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    Settings(c.uri, "no");
    qeltest::LogCapture log;
    EXPECT_EQ(mq::CreateTopic(c.topic), nullptr);
    const auto creations = Creations(c.topic);
    if (!c.creation) {
      EXPECT_TRUE(creations.empty());
      EXPECT_EQ(log.Text().find("Error"), std::string::npos) << log.Text();
      continue;
    }
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_TRUE(creations[0].starts_with(c.creation)) << creations[0];
    EXPECT_EQ(Requester(c.topic), "User:ANONYMOUS PLAINTEXT");
    if (c.logged) {
      EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    } else {
      EXPECT_EQ(log.Text().find("Error"), std::string::npos) << log.Text();
    }
  }
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(TopicTest, SecureMode) {
  struct Case {
    const char* topic;
    const char* mode;
    const char* ca;  // nullptr: plain listeners, no TLS files; "": a CA file without certificates
    const char* error;  // nullptr: created
    std::string uri = Tls();
  };
  const Case cases[] = {
      {"plain-No", "No", nullptr, nullptr, Plain()},
      {"tls-yes", "yes", "pki", nullptr},
      {"tls-true", "true", "pki", nullptr},
      {"tls-wrong-ca", "yes", "other", "certificate verify failed"},
      // Not the system's trust store: nothing can be verified.
      {"tls-empty-ca", "yes", "", "no trust anchor"},
      // The broker's certificate must name the host dialled: 127.1 reaches the brokers'
      // 127.0.0.1 as a name their certificate does not carry.
      {"tls-misnamed", "yes", "pki", "certificate verify failed",
       "127.1:" + std::to_string(world->Node(0).tls_port)},
      // TLS to the plaintext listeners.
      {"tls-to-plain", "yes", "pki", "", Plain()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    if (c.ca) InstallTls(*c.ca ? c.ca : "pki");
    if (c.ca && !*c.ca) std::ofstream("certs/rootCAs/SSCert.pem") << "no certificate here\n";
    Settings(c.uri + (c.uri.find(',') == std::string::npos ? "," : ""), c.mode);
    pauses_.clear();
    qeltest::LogCapture log;
    const platform::Err err = mq::CreateTopic(c.topic);
    EXPECT_EQ(Creations(c.topic).size(), c.error ? 0u : 1u);
    if (!c.error) {
      EXPECT_EQ(err, nullptr) << platform::ErrorText(err);
      EXPECT_EQ(Requester(c.topic), c.ca ? "User:CN=client SSL" : "User:ANONYMOUS PLAINTEXT");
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

// A minimum of TLS 1.3 in the TLS settings file is kept: a broker listener that speaks TLS 1.2
// only is refused; at TLS 1.2 it is taken.
TEST_F(TopicTest, TlsMinimumVersion) {
  InstallTls("pki");
  const fs::path tls_config = platform::HostPath("/etc/opt/velmor/qel/tls.config");
  const std::string tls12 = "127.0.0.1:" + std::to_string(world->Node(0).tls12_port) + ",";
  ASSERT_NE(world->Node(0).tls12_port, 0);
  struct Case {
    const char* topic;
    const char* settings;
    std::string uri;
    bool created;
  };
  const Case cases[] = {
      {"min13-tls13", "min_version=TLS13\nmax_version=TLS13\n", world->Node(0).Tls() + ",", true},
      {"min13-tls12", "min_version=TLS13\nmax_version=TLS13\n", tls12, false},
      {"min12-tls12", "min_version=TLS12\nmax_version=TLS13\n", tls12, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    qeltest::WriteFile(tls_config, c.settings);
    Settings(c.uri, "yes");
    pauses_.clear();
    const platform::Err err = mq::CreateTopic(c.topic);
    EXPECT_EQ(err == nullptr, c.created) << platform::ErrorText(err);
    EXPECT_EQ(Creations(c.topic).size(), c.created ? 1u : 0u);
    EXPECT_EQ(pauses_.size(), c.created ? 0u : 3u);
  }
}

TEST_F(TopicTest, TlsFilesMissing) {
  Settings(Tls(), "yes");
  qeltest::LogCapture log;
  EXPECT_EQ(platform::ErrorText(mq::CreateTopic("no-files")),
            "open certs/rootCAs/SSCert.pem: no such file or directory");
  EXPECT_NE(log.Text().find("Error while initializing TLS, open certs/rootCAs/SSCert.pem"),
            std::string::npos)
      << log.Text();
  EXPECT_TRUE(Creations("no-files").empty());
}

TEST_F(TopicTest, FilesFromConfigurationDirectory) {
  const fs::path certs = platform::HostPath("/etc/opt/velmor/qel/certs");
  Copy(world->dir / "pki/ca.crt", certs / "rootCAs/SSCert.pem");
  Copy(world->dir / "pki/client.crt", certs / "servercert.pem");
  Copy(world->dir / "pki/client.key", certs / "serverkey.pem");
  Settings(Tls(), "yes");
  EXPECT_EQ(mq::CreateTopic("host-files"), nullptr);
  EXPECT_EQ(Creations("host-files"), std::vector<std::string>{kCreated});
  EXPECT_EQ(Requester("host-files"), "User:CN=client SSL");
}

TEST_F(TopicTest, EnvironmentFallback) {
  Settings("", "yes");
  EXPECT_EQ(platform::SetEnv("KAFKA_URI", Plain()), nullptr);
  EXPECT_EQ(platform::SetEnv("KAFKA_SECURE_MODE", "NO"), nullptr);
  EXPECT_EQ(mq::CreateTopic("from-env"), nullptr);
  EXPECT_EQ(Creations("from-env"), std::vector<std::string>{kCreated});

  EXPECT_EQ(platform::SetEnv("KAFKA_SECURE_MODE", ""), nullptr);
  qeltest::LogCapture log;
  EXPECT_EQ(platform::ErrorText(mq::CreateTopic("from-env-no-mode")),
            "ErrInvalidInput: Invalid Kafka details");
  EXPECT_NE(log.Text().find("Invalid Kafka details: <nil>"), std::string::npos) << log.Text();
  EXPECT_TRUE(Creations("from-env-no-mode").empty());
}

TEST_F(TopicTest, ExistingTopicSucceeds) {
  Settings(Plain(), "no");
  ASSERT_EQ(mq::CreateTopic("again"), nullptr);
  qeltest::LogCapture log;
  EXPECT_EQ(mq::CreateTopic("again"), nullptr);
  const auto creations = Creations("again");
  ASSERT_EQ(creations.size(), 2u);
  EXPECT_EQ(creations[0], kCreated);
  EXPECT_TRUE(creations[1].ends_with("TOPIC_ALREADY_EXISTS (Topic 'again' already exists.)"))
      << creations[1];
  EXPECT_NE(log.Text().find("level=error msg=\"Error while creating new Kafka topic again, Broker: "
                            "Topic already exists - Topic 'again' already exists."),
            std::string::npos)
      << log.Text();
}

// Any refusal of the topic by the broker is logged with the broker's text and is no failure.
TEST_F(TopicTest, RefusalIsLogged) {
  Settings(Plain(), "no");
  qeltest::LogCapture log;
  EXPECT_EQ(mq::CreateTopic("bad/name"), nullptr);
  EXPECT_NE(log.Text().find("level=error msg=\"Error while creating new Kafka topic bad/name, "
                            "Broker: Invalid topic - Topic name is invalid: 'bad/name' contains "
                            "one or more characters other than ASCII alphanumerics"),
            std::string::npos)
      << log.Text();
  ASSERT_EQ(Creations("bad/name").size(), 1u);
  EXPECT_NE(Creations("bad/name")[0].find(": INVALID_TOPIC_EXCEPTION"), std::string::npos);
}

// A request that fails as a whole (here a reply the client cannot read) fails the creation.
TEST_F(TopicTest, FailedRequestFails) {
  Settings(Join({world->garbled, world->garbled}), "no");
  qeltest::LogCapture log;
  const platform::Err err = mq::CreateTopic("garbled");
  EXPECT_NE(platform::ErrorText(err).find("parse"), std::string::npos) << platform::ErrorText(err);
  EXPECT_NE(
      log.Text().find("Error while creating new Kafka topic garbled, " + platform::ErrorText(err)),
      std::string::npos)
      << log.Text();
  const std::string requests = qeltest::ReadFile(world->dir / "garbled/requests.jsonl");
  EXPECT_NE(requests.find("\"api\": \"CreateTopics\""), std::string::npos) << requests;
  EXPECT_TRUE(pauses_.empty());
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
