// The MS SQL Server back end (unixODBC and FreeTDS) against a TDS login stand-in that records
// what the driver sends: no MS SQL Server exists on this machine.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "microservices/common/db/sqldb/sqldb.h"
#include "tests/fixtures/mariadb_fixture.h"

namespace {

// State that SetUp fills in and the tests reach through the global pointer: the scratch directory,
// the JSON-lines file of recorded logins, the port as text, and the child's process id.
struct StandIn {
  std::string dir;
  std::string records;
  std::string port;
  pid_t pid = 0;
};
// Points into the environment object between the end of a successful SetUp and TearDown, and is
// null outside that span; Records, ClearRecords and Config dereference it unchecked.
StandIn* standin = nullptr;

class StandInEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = "/tmp/qel-tds-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    s_.dir = tmpl;
    s_.records = s_.dir + "/records.jsonl";
    const std::string src = dbtest::SourceDir();
    std::string out;
    const std::string pki = src + "/tests/fixtures/pki.sh";
    ASSERT_EQ(
        dbtest::Run("bash " + dbtest::Quote(pki) + " " + dbtest::Quote(s_.dir + "/pki") +
                        " && bash " + dbtest::Quote(pki) + " " + dbtest::Quote(s_.dir + "/pki2"),
                    &out),
        0);
    // The pipe becomes the child's standard output, on which the script prints its port. Reading
    // that line also makes SetUp wait until the port is known.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    s_.pid = ::fork();
    if (s_.pid == 0) {
      ::dup2(pipefd[1], 1);
      ::close(pipefd[0]);
      const std::string script = src + "/tests/sqldb/tds_standin.py";
      const std::string cert = s_.dir + "/pki/server.crt", key = s_.dir + "/pki/server.key";
      ::execl("/usr/bin/python3", "python3", script.c_str(), s_.records.c_str(), cert.c_str(),
              key.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipefd[1]);
    char buf[32] = {};
    ssize_t n = 0;
    for (;;) {
      // Reads on until a newline, since the line may arrive in pieces. If the child dies first,
      // read returns 0 because the parent has closed its own write end, and the empty port then
      // fails the assertion below. At most 31 bytes are taken.
      ssize_t r = ::read(pipefd[0], buf + n, sizeof buf - 1 - static_cast<size_t>(n));
      if (r <= 0) break;
      n += r;
      if (std::string_view(buf, static_cast<size_t>(n)).find('\n') != std::string_view::npos) break;
    }
    ::close(pipefd[0]);
    s_.port = std::string(buf, static_cast<size_t>(n));
    while (!s_.port.empty() && (s_.port.back() == '\n')) s_.port.pop_back();
    ASSERT_FALSE(s_.port.empty());
    standin = &s_;
  }
  void TearDown() override {
    standin = nullptr;
    // The guard matters because kill with 0 or -1 would signal a whole group of processes instead
    // of one child.
    if (s_.pid > 0) {
      ::kill(s_.pid, SIGTERM);
      ::waitpid(s_.pid, nullptr, 0);
    }
    std::filesystem::remove_all(s_.dir);
  }

 private:
  StandIn s_;
};

// The records the stand-in wrote, once there are n of them (the stand-in may still be writing
// the last one when the driver has already given up).
std::vector<nlohmann::json> Records(size_t n) {
  std::vector<nlohmann::json> out;
  // Rereads the file up to 200 times at 50 ms, about ten seconds in all, and then returns whatever
  // is there, so callers check the size themselves.
  for (int attempt = 0; attempt < 200; ++attempt) {
    out.clear();
    std::ifstream in(standin->records);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    if (out.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return out;
}

// Removes the file itself, so that its mere existence shows that a login was recorded. Removing an
// absent file is no error.
void ClearRecords() { std::filesystem::remove(standin->records); }

sqldb::ConnConfig Config() {
  sqldb::ConnConfig c;
  c.host = "127.0.0.1";
  c.port = standin->port;
  c.user = "sa";
  // Holds separators, quotes and braces that a connection string treats specially, but not the
  // pair "};", which is refused.
  c.password = "p;@/:{}w'd}=x";
  c.database = "QELCore";
  c.connect_timeout = std::chrono::seconds(5);
  return c;
}

// Opens, pings once and closes, handing back the ping's error. It uses EXPECT because ASSERT
// cannot be used in a function that returns a value.
platform::Err PingOnce(const sqldb::ConnConfig& c) {
  auto db = sqldb::Open("mssql", c);
  EXPECT_TRUE(db.has_value());
  if (!db) return db.error();
  platform::Err err = (*db)->Ping();
  EXPECT_EQ((*db)->Close(), nullptr);
  return err;
}

TEST(FreeTds, LoginCarriesEachItemExactly) {
  ClearRecords();
  sqldb::ConnConfig c = Config();
  // The semicolon would end the item in an unquoted connection string, so the recorded name shows
  // whether options are quoted too.
  c.options = {{"APP", "qel;app"}};
  platform::Err err = PingOnce(c);
  ASSERT_NE(err, nullptr);
  // The server's refusal comes back as the driver's error with the server's number.
  EXPECT_EQ(err->Error(), "mssql: Login failed for user 'sa'.; Unable to connect to data source");
  ASSERT_NE(sqldb::AsDriverError(err), nullptr);
  EXPECT_EQ(sqldb::AsDriverError(err)->Number(), 18456);
  auto recs = Records(1);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["user"], "sa");
  EXPECT_EQ(recs[0]["password"], "p;@/:{}w'd}=x");
  EXPECT_EQ(recs[0]["database"], "QELCore");
  EXPECT_EQ(recs[0]["app"], "qel;app");
  // The client's host name depends on the machine, so only its presence is checked.
  EXPECT_EQ(recs[0]["host"].get<std::string>().empty(), false);
}

TEST(FreeTds, ValueThatCannotBeQuotedIsRefusedBeforeConnecting) {
  ClearRecords();
  sqldb::ConnConfig c = Config();
  c.password = "a};b";
  platform::Err err = PingOnce(c);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(),
            "mssql: a connection value holding \"};\" cannot be passed to the driver");
  EXPECT_FALSE(std::filesystem::exists(standin->records));
}

TEST(FreeTds, EncryptionIsAskedForExactlyWhenTlsIsOn) {
  struct Case {
    const char* name;
    bool encrypt;
    std::string ca;  // "" : no TLS; "ok" / "other": the stand-in's CA or another
    int encryption;
    // The handshake result expected in the record; null means any result but "ok" under TLS, and
    // no such key at all without it.
    const char* tls;
  };
  const Case cases[] = {
      {"plain", false, "", 0, nullptr},
      {"TLS, the server's CA", true, "ok", 1, "ok"},
      {"TLS, another CA", true, "other", 1, nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClearRecords();
    sqldb::ConnConfig c = Config();
    c.encrypt = tc.encrypt;
    if (!tc.ca.empty()) c.ca_file = standin->dir + (tc.ca == "ok" ? "/pki" : "/pki2") + "/ca.crt";
    // The ping fails in all three cases, even with the right CA, so the record and not the error
    // tells them apart.
    ASSERT_NE(PingOnce(c), nullptr);
    auto recs = Records(1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["encryption"], tc.encryption);
    if (tc.encrypt) {
      const std::string tls = recs[0].value("tls", "");
      if (tc.tls) {
        EXPECT_EQ(tls, tc.tls);
      } else {
        EXPECT_NE(tls, "ok");  // the driver refused the certificate
      }
    } else {
      EXPECT_EQ(recs[0].count("tls"), 0u);
    }
  }
}

TEST(FreeTds, ClosedPortFailsAtThePing) {
  sqldb::ConnConfig c = Config();
  c.port = "1";
  auto db = sqldb::Open("mssql", c);
  ASSERT_TRUE(db.has_value());  // nothing is connected before the ping
  platform::Err err = (*db)->Ping();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(),
            "mssql: Unable to connect: Adaptive Server is unavailable or does not exist; Unable "
            "to connect to data source");
  // The error text must not give away the password.
  EXPECT_EQ(err->Error().find(c.password), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
  // Registers the back end before any test opens "mssql".
  sqldb::InitMsSqlDriver();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new StandInEnv);
  // Runs the environment's SetUp before the first test and its TearDown after the last; GoogleTest
  // owns and deletes the environment object.
  return RUN_ALL_TESTS();
}
