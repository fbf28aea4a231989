// The coordination-store, broker and search-store checks against a real TLS ZooKeeper, a real
// Kafka broker and a real OpenSearch node over TLS; the search-store stand-in for what a real
// node does not do on purpose (busy replies, a peer that never answers, a garbled reply).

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
#include "tests/fixtures/opensearch_fixture.h"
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

// A check's outcome against the table's want: "" success, "*" any failure, else the error text.
void ExpectOutcome(const platform::Err& err, const std::string& want) {
  if (want.empty()) {
    EXPECT_EQ(err, nullptr) << platform::ErrorText(err);
  } else if (want == "*") {
    EXPECT_NE(err, nullptr);
  } else {
    EXPECT_EQ(platform::ErrorText(err), want);
  }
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

// tests/fixtures/search_store.py over plain HTTP, stopped when the object goes: it answers with
// the statuses given, or never (kHang), or with bytes that are no HTTP reply (kGarble).
class SearchStore {
 public:
  enum Behaviour { kScripted, kHang, kGarble };
  explicit SearchStore(const std::string& statuses, Behaviour behaviour = kScripted) {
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
    if (behaviour == kHang) args.push_back("--hang");
    if (behaviour == kGarble) args.push_back("--garble");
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

TEST_F(Checks, SearchStoreThatHangs) {
  timings_.os_request_timeout = 300ms;
  Apply();
  SearchStore hang("200", SearchStore::kHang);
  platform::Err err = common::ValidateOSURI(hang.Address(), "no", "", "", "");
  EXPECT_NE(platform::ErrorText(err).find("Client.Timeout exceeded"), std::string::npos)
      << platform::ErrorText(err);
  EXPECT_EQ(platform::ErrorText(common::ValidateOSURI(hang.Address() + ",", "no", "", "", "")),
            "ErrOSInitFailed: Opensearch validate request failed.");
}

// A reply that is no HTTP is a transport failure: one address fails at once, without a wait; a
// list goes on to its next address.
TEST_F(Checks, SearchStoreGarbledReply) {
  SearchStore garbled("200", SearchStore::kGarble), good("200");
  platform::Err err = common::ValidateOSURI(garbled.Address(), "no", "", "", "");
  EXPECT_TRUE(platform::ErrorText(err).starts_with("Get \"http://" + garbled.Address() + "\": "))
      << platform::ErrorText(err);
  EXPECT_EQ(garbled.Requests().size(), 1u);
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(common::ValidateOSURI(garbled.Address() + "," + good.Address(), "no", "", "", ""),
            nullptr);
  EXPECT_EQ(garbled.Requests().size(), 2u);
  EXPECT_EQ(good.Requests().size(), 1u);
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
  SearchStore silent("200", SearchStore::kHang);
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
    ExpectOutcome(common::ValidateKafkaURI(c.uri, c.mode, c.ca, c.cert, c.key), c.want);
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
  SearchStore silent("200", SearchStore::kHang);  // accepts and never greets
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

// The program's OpenSearch node over TLS, started by main while the tests before it run. It
// grants its role to the Basic user of its credential and to the client certificate named
// "client"; the PKI's server certificate (CN=localhost) it authenticates and grants nothing.
std::optional<searchtest::Node>& TheNode() {
  static std::optional<searchtest::Node> node;
  return node;
}

class RealSearchStore : public Checks {
 protected:
  void SetUp() override {
    Checks::SetUp();
    ASSERT_TRUE(TheNode()->Ready()) << "the OpenSearch node did not start";
    PutHostFile("/etc/opt/velmor/qel/oscheck.config", TheNode()->Credential());
  }
  static searchtest::Node& Node() { return *TheNode(); }
  // What the node saw of one check: the statuses of the HTTP requests it received, and its REST
  // audit events as "category user".
  struct Seen {
    std::vector<int> statuses;
    std::vector<std::string> audit;
  };
  struct Mark {
    size_t received, audit, log;
  };
  static Mark Now() {
    return {Node().Received().size(), Node().Audit().size(), Node().Log().size()};
  }
  // Waits until the node has logged the answers of `requests` requests and `events` audit events
  // since the mark.
  static Seen Since(const Mark& m, size_t requests, size_t events) {
    Seen seen;
    auto received = Node().Received(m.received + requests);
    for (size_t i = m.received; i < received.size(); ++i) {
      EXPECT_EQ(received[i].method + " " + received[i].path, "GET /");
      seen.statuses.push_back(received[i].status);
    }
    for (const auto& e : Node().Audit(m.audit, events)) {
      seen.audit.push_back(e.value("audit_category", "") + " " +
                           e.value("audit_request_effective_user", ""));
    }
    return seen;
  }
};

// One address over TLS: the node's answer to the certificate of the request decides, and no
// answer but 200 or 503 is asked again. A single address is never sent the credential.
TEST_F(RealSearchStore, SingleAddress) {
  Sh("bash " + Quote(TheTree().source + "/tests/fixtures/pki.sh") + " " +
     Quote(TheTree().tmp + "/pki-os"));
  const std::string other = TheTree().tmp + "/pki-os/", ca = Pki("ca.crt");
  const std::string client = Pki("client.crt"), client_key = Pki("client.key");
  const std::string none = "open " + Pki("none.crt") + ": no such file or directory";
  const struct {
    std::string name;
    std::string mode, ca, cert, key;
    std::string want;   // "" success, "*" any failure, else the error text
    int status;         // of the one request the node answered, 0 for none
    std::string audit;  // its audit event ("category user"), "" for none
  } cases[] = {
      {"the client certificate it grants its role, the secure mode in capitals", "YES", ca, client,
       client_key, "", 200, "AUTHENTICATED client"},
      {"a certificate of its CA that it grants nothing: refused once, not asked again", "yes", ca,
       Pki("server.crt"), Pki("server.key"), "Opensearch validation failed", 403,
       "AUTHENTICATED localhost"},
      {"a client certificate of another CA: the node refuses the handshake", "yes", ca,
       other + "client.crt", other + "client.key", "*", 0, "SSL_EXCEPTION "},
      {"plain HTTP to its TLS port", "no", "", "", "", "*", 0, "SSL_EXCEPTION "},
      {"a CA file holding only a key: the client refuses the node's certificate", "yes",
       Pki("ca.key"), client, client_key, "*", 0, ""},
      {"a CA file that is missing: nothing is sent", "yes", Pki("none.crt"), client, client_key,
       none, 0, ""},
  };
  size_t events = 0;
  const Mark start = Now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Mark m = Now();
    ExpectOutcome(common::ValidateOSURI(Node().Address(), c.mode, c.ca, c.cert, c.key), c.want);
    const Seen seen = Since(m, c.status ? 1 : 0, c.audit.empty() ? 0 : 1);
    EXPECT_EQ(seen.statuses, c.status ? std::vector<int>{c.status} : std::vector<int>{});
    EXPECT_EQ(seen.audit,
              c.audit.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.audit});
    events += c.audit.empty() ? 0 : 1;
  }
  EXPECT_TRUE(pauses_.empty());
  // No event came late, after the case it belonged to had been looked at: once the event of one
  // more check is there, there are no others.
  EXPECT_EQ(common::ValidateOSURI(Node().Address(), "yes", ca, client, client_key), nullptr);
  const auto all = Node().Audit(start.audit, events + 1);
  ASSERT_EQ(all.size(), events + 1);
  EXPECT_EQ(all.back().value("audit_request_effective_user", ""), "client");
}

// A list over TLS with the server certificate, which the node grants nothing: only the
// credential of oscheck.config, sent as Basic authentication, can pass.
TEST_F(RealSearchStore, AddressList) {
  const std::string ca = Pki("ca.crt"), cert = Pki("server.crt"), key = Pki("server.key");
  const std::string closed = ClosedAddress(), node = Node().Address();

  // The first address refuses the connection, the second (written with blanks) passes with the
  // credential; the third, the node again, is not asked.
  Mark m = Now();
  EXPECT_EQ(common::ValidateOSURI(closed + ",  " + node + " ," + node, "yes", ca, cert, key),
            nullptr);
  Seen seen = Since(m, 1, 1);
  EXPECT_EQ(seen.statuses, std::vector<int>{200});
  EXPECT_EQ(seen.audit, std::vector<std::string>{"AUTHENTICATED qelcheck"});

  // A wrong password: the node refuses the user and authenticates the certificate alone, at
  // each address in turn, and no address answers 200.
  PutHostFile("/etc/opt/velmor/qel/oscheck.config", "user=qelcheck\npassword=Not4this\n");
  m = Now();
  platform::Err err = common::ValidateOSURI(node + "," + node, "yes", ca, cert, key);
  EXPECT_EQ(platform::ErrorText(err), "ErrOSInitFailed: Opensearch validate request failed.");
  EXPECT_EQ(vxterr::AsError(err)->Code().GetHTTPError(), 500);
  seen = Since(m, 2, 2);
  EXPECT_EQ(seen.statuses, (std::vector<int>{403, 403}));
  EXPECT_EQ(seen.audit, std::vector<std::string>(2, "AUTHENTICATED localhost"));
  auto refusals = [](const std::string& log) {
    size_t n = 0;
    for (size_t at = 0;
         (at = log.find("Cannot authenticate rest user qelcheck", at)) != std::string::npos; ++at)
      ++n;
    return n;
  };
  EXPECT_EQ(refusals(Node().Log().substr(m.log)), 2u);

  // Without the credential no Authorization header is sent: the node tries no user.
  fs::remove(Root() + "/etc/opt/velmor/qel/oscheck.config");
  m = Now();
  EXPECT_NE(common::ValidateOSURI(node + ",", "yes", ca, cert, key), nullptr);
  seen = Since(m, 1, 1);
  EXPECT_EQ(seen.statuses, std::vector<int>{403});
  EXPECT_EQ(refusals(Node().Log().substr(m.log)), 0u);
  EXPECT_EQ(Node().Log().substr(m.log).find("qelcheck"), std::string::npos);
  EXPECT_TRUE(pauses_.empty());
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
  // The two slow starts first, in the background, while the tests before theirs run.
  TheNode().emplace(TheTree().tmp + "/opensearch", TheTree().pki, searchtest::Mode::kTls);
  TheKafka().emplace(TheTree().tmp + "/kafka", TheTree().pki);
  TheZk() = {.dir = TheTree().tmp + "/zk", .pki = TheTree().pki};
  if (!zktest::Start(TheZk())) ADD_FAILURE() << "zookeeper did not start";
  int rc = RUN_ALL_TESTS();
  zktest::Stop(TheZk());
  TheKafka().reset();
  TheNode().reset();
  slapdtest::Teardown();
  return testexit::Status(rc);
}
