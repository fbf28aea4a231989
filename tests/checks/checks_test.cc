// The coordination-store, broker and search-store checks against a real TLS ZooKeeper, a real
// Kafka broker and the search-store stand-in.

#include "config/common/checks.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "microservices/common/crypt/crypt.h"
#include "shared/platform/os/env.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/qzk/qzk.h"
#include "shared/vxterr/error.h"
#include "tests/fixtures/files.h"
#include "tests/fixtures/kafka_fixture.h"
#include "tests/fixtures/mariadb_fixture.h"
#include "tests/fixtures/slapd_fixture.h"
#include "tests/fixtures/test_exit.h"
#include "tests/fixtures/zookeeper_fixture.h"

namespace {

using namespace std::chrono_literals;
using slapdtest::Quote;
using slapdtest::Sh;
using slapdtest::TheTree;
namespace fs = std::filesystem;

std::string Pki(const std::string& f) { return TheTree().pki + "/" + f; }
std::string Root() { return TheTree().tmp + "/root"; }

void PutHostFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(Root() + path).parent_path());
  std::ofstream(Root() + path, std::ios::trunc) << text;
}

// A port on which nothing listens.
std::string ClosedAddress() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// tests/fixtures/search_store.py, stopped when the object goes.
class SearchStore {
 public:
  explicit SearchStore(const std::string& statuses, bool tls = false, bool hang = false) {
    static int n = 0;
    dir_ = TheTree().tmp + "/os" + std::to_string(++n);
    fs::create_directories(dir_);
    int in[2];
    if (::pipe(in) != 0) return;
    std::vector<std::string> args = {"/usr/bin/python3",
                                     TheTree().source + "/tests/fixtures/search_store.py",
                                     "--dir",
                                     dir_,
                                     "--statuses",
                                     statuses};
    if (tls)
      args.insert(args.end(), {"--tls", "--cert", Pki("server.crt"), "--key", Pki("server.key")});
    if (hang) args.push_back("--hang");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::close(in[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    input_ = in[1];
    for (int i = 0; i < 500 && !fs::exists(dir_ + "/port"); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream(dir_ + "/port") >> port_;
    EXPECT_GT(port_, 0) << "the search-store stand-in did not start";
  }
  ~SearchStore() {
    ::close(input_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The recorded requests.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ + "/requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
};

class Checks : public ::testing::Test {
 protected:
  void SetUp() override {
    timings_.pause = [this](std::chrono::milliseconds d) { pauses_.push_back(d); };
    common::SetCheckTimings(&timings_);
    PutHostFile("/etc/opt/velmor/qel/oscheck.config", "user=osadmin\npassword=Os4check\n");
  }
  void TearDown() override { common::SetCheckTimings(nullptr); }
  void Apply() { common::SetCheckTimings(&timings_); }

  common::CheckTimings timings_;
  std::vector<std::chrono::milliseconds> pauses_;
};

const char kBasic[] = "Basic b3NhZG1pbjpPczRjaGVjaw==";  // osadmin:Os4check

TEST_F(Checks, SearchStoreSingleAddress) {
  const struct {
    std::string name;
    std::string statuses;
    size_t want_requests;
    std::string want;  // "" for success
  } cases[] = {
      {"busy four times, then ready", "503,503,503,503,200", 5, ""},
      {"busy five times", "503,503,503,503,503,200", 5, "Opensearch validation failed"},
      {"an error at once", "500,200", 1, "Opensearch validation failed"},
      {"unauthorised", "401", 1, "Opensearch validation failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pauses_.clear();
    SearchStore os(c.statuses);
    platform::Err err = common::ValidateOSURI(os.Address(), "no", "", "", "");
    EXPECT_EQ(platform::ErrorText(err), c.want.empty() ? "<nil>" : c.want);
    auto requests = os.Requests();
    ASSERT_EQ(requests.size(), c.want_requests);
    for (const auto& r : requests) {
      EXPECT_EQ(r["line"], "GET / HTTP/1.1");
      EXPECT_TRUE(r["authorization"].is_null());  // a single address is asked without it
    }
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(c.want_requests - 1, 10s));
  }
  // A refused connection is the result at once.
  pauses_.clear();
  const std::string closed = ClosedAddress();
  EXPECT_EQ(platform::ErrorText(common::ValidateOSURI(closed, "no", "", "", "")),
            "Get \"http://" + closed + "\": dial tcp " + closed + ": connect: connection refused");
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(Checks, SearchStoreList) {
  SearchStore good("200"), third("200"), denied1("401"), denied2("401");
  const std::string closed = ClosedAddress();
  // The first refuses, the second (with blanks) answers; the third is never asked.
  EXPECT_EQ(common::ValidateOSURI(closed + ",  " + good.Address() + " ," + third.Address(), "no",
                                  "", "", ""),
            nullptr);
  ASSERT_EQ(good.Requests().size(), 1u);
  EXPECT_EQ(good.Requests()[0]["line"], "GET / HTTP/1.1");
  EXPECT_EQ(good.Requests()[0]["authorization"], kBasic);
  EXPECT_TRUE(third.Requests().empty());

  platform::Err err =
      common::ValidateOSURI(denied1.Address() + "," + denied2.Address(), "no", "", "", "");
  EXPECT_EQ(platform::ErrorText(err), "ErrOSInitFailed: Opensearch validate request failed.");
  EXPECT_EQ(vxterr::AsError(err)->Code().GetHTTPError(), 500);
  EXPECT_EQ(denied1.Requests().size(), 1u);
  EXPECT_EQ(denied2.Requests().size(), 1u);
  EXPECT_TRUE(pauses_.empty());

  // Without the credential no header is sent.
  fs::remove(Root() + "/etc/opt/velmor/qel/oscheck.config");
  SearchStore open("200");
  EXPECT_EQ(common::ValidateOSURI(open.Address() + "," + closed, "no", "", "", ""), nullptr);
  EXPECT_TRUE(open.Requests().at(0)["authorization"].is_null());
}

TEST_F(Checks, SearchStoreOverTLS) {
  SearchStore secure("200", true);
  const std::string cert = Pki("server.crt"), key = Pki("server.key");
  // "yes" in any case switches TLS on.
  EXPECT_EQ(common::ValidateOSURI(secure.Address(), "YES", Pki("ca.crt"), cert, key), nullptr);
  EXPECT_EQ(secure.Requests().size(), 1u);
  // Plain HTTP to a TLS listener, and TLS with a CA file that holds no certificate, fail.
  EXPECT_NE(common::ValidateOSURI(secure.Address(), "no", "", "", ""), nullptr);
  EXPECT_NE(common::ValidateOSURI(secure.Address(), "yes", Pki("ca.key"), cert, key), nullptr);
  EXPECT_EQ(platform::ErrorText(
                common::ValidateOSURI(secure.Address(), "yes", Pki("none.crt"), cert, key)),
            "open " + Pki("none.crt") + ": no such file or directory");
}

TEST_F(Checks, SearchStoreThatHangs) {
  timings_.os_request_timeout = 300ms;
  Apply();
  SearchStore hang("200", false, true);
  platform::Err err = common::ValidateOSURI(hang.Address(), "no", "", "", "");
  EXPECT_NE(platform::ErrorText(err).find("Client.Timeout exceeded"), std::string::npos)
      << platform::ErrorText(err);
  EXPECT_EQ(platform::ErrorText(common::ValidateOSURI(hang.Address() + ",", "no", "", "", "")),
            "ErrOSInitFailed: Opensearch validate request failed.");
}

// The one run with the real ten-second wait.
TEST(ChecksRealTiming, BusySearchStoreIsWaitedFor) {
  SearchStore os("503,200");
  EXPECT_EQ(common::ValidateOSURI(os.Address(), "no", "", "", ""), nullptr);
  EXPECT_EQ(os.Requests().size(), 2u);
}

// The TLS ZooKeeper of the program, started by main.
zktest::Server& TheZk() {
  static zktest::Server z;
  return z;
}

class Zk : public Checks {
 protected:
  static std::string Address() { return TheZk().uri(); }
};

TEST_F(Zk, CoordinationStore) {
  PutHostFile("/etc/opt/velmor/qel/zkdigest.config", "user=qeluser\npassword=Zk4check\n");
  const std::string other_ca = TheTree().tmp + "/pki2/ca.crt";
  Sh("bash " + Quote(TheTree().source + "/tests/fixtures/pki.sh") + " " +
     Quote(TheTree().tmp + "/pki2"));
  const std::string cert = Pki("server.crt"), key = Pki("server.key"), ca = Pki("ca.crt");
  const struct {
    std::string name;
    std::string uri, ca;
    bool ok;
  } cases[] = {
      // The store is empty: no "/kandorwell" node, which is no failure.
      {"a fresh store", Address(), ca, true},
      {"a closed port first", ClosedAddress() + "," + Address(), ca, true},
      {"a closed port only", ClosedAddress(), ca, false},
      {"a certificate of another CA", Address(), other_ca, false},
      {"a CA file holding only a key", Address(), Pki("ca.key"), false},
      {"a CA file that is missing", Address(), Pki("none.crt"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Err err = common::ValidateZKURI(c.uri, c.ca, cert, key);
    EXPECT_EQ(err == nullptr, c.ok) << platform::ErrorText(err);
  }
  PutHostFile("/etc/opt/velmor/qel/zkdigest.config", "user=qeluser\n");
  EXPECT_EQ(vxterr::AsError(common::ValidateZKURI(Address(), ca, cert, key))->Code().String(),
            "ErrConfigReadFailed");
}

// The Kafka broker of the program, started by main while the tests before it run.
std::optional<kafkatest::Cluster>& TheKafka() {
  static std::optional<kafkatest::Cluster> kafka;
  return kafka;
}

// The client principals ("User:CN=...") of the metadata requests that the Kafka client library
// sent a broker over TLS (the fixture's readiness check is another client).
std::set<std::string> TlsClients(const kafkatest::Node& broker) {
  std::set<std::string> out;
  for (const auto& r : broker.Requests("METADATA")) {
    if (r.value("listener", "") == "SSL" &&
        r["clientInformation"].value("softwareName", "") == "librdkafka")
      out.insert(r.value("principal", ""));
  }
  return out;
}

class Broker : public Checks {};

TEST_F(Broker, MessageBroker) {
  ASSERT_TRUE(TheKafka()->Ready()) << "the Kafka broker did not start";
  const kafkatest::Node& broker = TheKafka()->Node(0);
  timings_.broker_timeout = 2s;
  Apply();
  const std::string plain = broker.Plain(), tls = broker.Tls();
  Sh("bash " + Quote(TheTree().source + "/tests/fixtures/pki.sh") + " " +
     Quote(TheTree().tmp + "/pki3"));
  const std::string other = TheTree().tmp + "/pki3/";
  SearchStore silent("200", false, true);
  const std::string cert = Pki("server.crt"), key = Pki("server.key"), ca = Pki("ca.crt");
  const struct {
    std::string name;
    std::string uri, mode, ca, cert, key;
    std::string want;  // "" success, "*" any failure, else the error text
  } cases[] = {
      {"plain", plain, "no", "", "", key, ""},
      {"TLS with the secure mode in capitals", tls, "YES", ca, cert, key, ""},
      {"a list whose first broker is down", ClosedAddress() + "," + plain, "no", "", "", key, ""},
      {"plain to a TLS listener", tls, "no", "", "", key, "*"},
      {"TLS to a plaintext listener", plain, "yes", ca, cert, key, "*"},
      // 127.1 reaches the broker's 127.0.0.1 as a name its certificate does not carry.
      {"TLS to a name the certificate does not carry", "127.1:" + std::to_string(broker.tls_port),
       "yes", ca, cert, key, "*"},
      {"TLS with a CA that did not sign the broker's certificate", tls, "yes", other + "ca.crt",
       cert, key, "*"},
      {"TLS with a client certificate the broker does not trust", tls, "yes", ca,
       other + "client.crt", other + "client.key", "*"},
      {"a broker that never answers", silent.Address(), "no", "", "", key, "*"},
      {"a CA file holding only a key", tls, "yes", Pki("ca.key"), cert, key, "*"},
      {"a certificate file that is missing", tls, "yes", ca, Pki("none.crt"), key,
       "open " + Pki("none.crt") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Err err = common::ValidateKafkaURI(c.uri, c.mode, c.ca, c.cert, c.key);
    if (c.want.empty()) {
      EXPECT_EQ(err, nullptr) << platform::ErrorText(err);
    } else if (c.want == "*") {
      EXPECT_NE(err, nullptr);
    } else {
      EXPECT_EQ(platform::ErrorText(err), c.want);
    }
  }
  // The one check that passed over TLS, as the broker saw it: its client certificate. The
  // broker logs a request once its answer is sent, so this waits up to 10 s for the entry.
  std::set<std::string> clients;
  for (int i = 0; i < 200 && clients.empty(); ++i) {
    clients = TlsClients(broker);
    if (clients.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(clients, std::set<std::string>{"User:CN=localhost"});
}

// The database check against a private MariaDB with TLS.
class Db : public Checks {
 protected:
  static void SetUpTestSuite() {
    db_ = dbtest::MariaDb::Start(true).release();
    db_->Sql("CREATE USER 'x509'@'%' IDENTIFIED BY '" + std::string(kPassword) +
             "' REQUIRE X509; CREATE USER 'plain'@'%' IDENTIFIED BY 'Plain4pw';");
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  static std::string Address() { return "127.0.0.1:" + db_->Port(); }
  static constexpr char kPassword[] = "X5;pw@4/{check}";
  static inline dbtest::MariaDb* db_ = nullptr;
};

TEST_F(Db, Logins) {
  timings_.db_connect_timeout = 2s;
  Apply();
  SearchStore silent("200", false, true);  // accepts and never greets
  const std::string ca = db_->Ca(), cert = db_->ClientCert(), key = db_->ClientKey();
  const struct {
    std::string name;
    std::string uri, user, password, secure, ca, cert, key;
    std::string want;  // "" success, "*" any failure, else the start of the error text
  } cases[] = {
      {"TLS with the client certificate", Address(), "x509", kPassword, "yes", ca, cert, key, ""},
      {"no TLS for a plain user", Address(), "plain", "Plain4pw", "no", "", "", "", ""},
      {"Yes is not yes: no certificate, refused", Address(), "x509", kPassword, "Yes", ca, cert,
       key, "*"},
      {"wrong password", Address(), "plain", "wrong", "no", "", "", "", "*"},
      {"a CA file holding no certificate", Address(), "x509", kPassword, "yes", db_->ClientKey(),
       cert, key, "Failed to Append certs from pem"},
      {"a server certificate of another CA", Address(), "x509", kPassword, "yes", db_->OtherCa(),
       cert, key, "*"},
      {"a CA file without the client pair", Address(), "x509", kPassword, "yes", ca, "", "", "*"},
      {"TLS without any file", Address(), "x509", kPassword, "yes", "", "", "",
       "ErrInputError: One or more input parameters are missing"},
      {"TLS without any file, MS SQL Server", "server=db.example", "sa", "x", "yes", "", "", "",
       "ErrInputError: One or more input parameters are missing"},
      {"a closed port", ClosedAddress(), "plain", "Plain4pw", "no", "", "", "", "*"},
      {"a server that never greets", silent.Address(), "plain", "Plain4pw", "no", "", "", "", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Err err =
        common::ValidateDBCred(c.uri, c.user, c.password, c.secure, c.ca, c.cert, c.key);
    if (c.want.empty()) {
      EXPECT_EQ(err, nullptr) << platform::ErrorText(err);
      continue;
    }
    ASSERT_NE(err, nullptr);
    if (c.want != "*") {
      EXPECT_TRUE(err->Error().starts_with(c.want)) << err->Error();
    }
    EXPECT_EQ(err->Error().find(c.password), std::string::npos) << err->Error();
  }
}

TEST_F(Db, ClearTextPasswordIsNeverSent) {
  const std::string dir = TheTree().tmp + "/cleartext";
  fs::create_directories(dir);
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  const std::string script = TheTree().source + "/tests/checks/mysql_cleartext_server.py";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::close(in[1]);
    ::execl("/usr/bin/python3", "python3", script.c_str(), dir.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  for (int i = 0; i < 500 && !fs::exists(dir + "/port"); ++i) std::this_thread::sleep_for(10ms);
  int port = 0;
  std::ifstream(dir + "/port") >> port;
  EXPECT_NE(common::ValidateDBCred("127.0.0.1:" + std::to_string(port), "root", "Clear4text9", "no",
                                   "", "", ""),
            nullptr);
  EXPECT_EQ(qeltest::ReadFile(dir + "/received").find("Clear4text9"), std::string::npos);
  ::close(in[1]);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(Db, StoredPasswordOnlyForTheStoredLogin) {
  PutHostFile("/etc/opt/velmor/qel/zkdigest.config", "user=qeluser\npassword=Zk4check\n");
  // The shared coordination-store connection's own certificate files.
  for (const auto& [file, to] : {std::pair{"ca.crt", "certs/rootCAs/SSCert.pem"},
                                 std::pair{"server.crt", "certs/servercert.pem"},
                                 std::pair{"server.key", "certs/serverkey.pem"}}) {
    PutHostFile(std::string("/etc/opt/velmor/qel/") + to, qeltest::ReadFile(Pki(file)));
  }
  EXPECT_EQ(platform::SetEnv("ZK_URI", TheZk().uri()), nullptr);
  ASSERT_EQ(qzk::SetConfigParam("dburi", Address()), nullptr);
  ASSERT_EQ(qzk::SetConfigParam("dbuser", "x509"), nullptr);
  const std::string ca = db_->Ca(), cert = db_->ClientCert(), key = db_->ClientKey();
  // Another address or user: refused before any key is read or connection made.
  for (const auto& [uri, user] : {std::pair{ClosedAddress(), std::string("x509")},
                                  std::pair{Address(), std::string("plain")}}) {
    platform::Err err = common::ValidateDBCred(uri, user, "", "yes", ca, cert, key);
    EXPECT_TRUE(platform::ErrorText(err).starts_with("ErrInputError: "))
        << platform::ErrorText(err);
  }
  // The stored login without a key pair: the key load fails.
  const std::string certs = platform::HostPath(platform::kCertsDir);
  EXPECT_NE(common::ValidateDBCred(Address(), "x509", "", "yes", ca, cert, key), nullptr);
  // With the key pair, the product key and the stored password.
  fs::create_directories(certs);
  ASSERT_EQ(qcrypt::GenerateAndWriteKeyPair(certs), nullptr);
  ASSERT_EQ(qcrypt::InitKeys(certs), nullptr);
  qcrypt::SetQELKeysPath(TheTree().tmp + "/creds");
  fs::create_directories(TheTree().tmp + "/creds");
  ASSERT_EQ(qcrypt::GenerateQELKey(), nullptr);
  ASSERT_EQ(qcrypt::SetCredInConf("DB_CRED", kPassword), nullptr);
  platform::Err err = common::ValidateDBCred(Address(), "x509", "", "yes", ca, cert, key);
  EXPECT_EQ(err, nullptr) << platform::ErrorText(err);
  qzk::Reset();
  platform::UnsetEnv("ZK_URI");
}

TEST(InitTLS, FilesMustLoad) {
  const std::string cert = Pki("server.crt"), key = Pki("server.key");
  auto ok = common::initTLS(Pki("ca.crt"), cert, key);
  ASSERT_TRUE(ok);
  EXPECT_NE(ok->ca_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  auto key_only = common::initTLS(Pki("ca.key"), cert, key);
  ASSERT_TRUE(key_only);  // no certificate is no error here
  EXPECT_TRUE(key_only->ca_pem.empty());
  EXPECT_EQ(platform::ErrorText(common::initTLS(Pki("none"), cert, key).error()),
            "open " + Pki("none") + ": no such file or directory");
  EXPECT_EQ(platform::ErrorText(common::initTLS(Pki("ca.crt"), cert, Pki("client.key")).error()),
            "tls: private key does not match public key");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  slapdtest::Setup("checks");
  ::setenv("QEL_HOST_ROOT", Root().c_str(), 1);
  TheKafka().emplace(TheTree().tmp + "/kafka", TheTree().pki);
  TheZk() = {.dir = TheTree().tmp + "/zk", .pki = TheTree().pki};
  if (!zktest::Start(TheZk())) ADD_FAILURE() << "zookeeper did not start";
  int rc = RUN_ALL_TESTS();
  zktest::Stop(TheZk());
  TheKafka().reset();
  slapdtest::Teardown();
  return testexit::Status(rc);
}
