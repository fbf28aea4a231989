// The MySQL-family back end against a real MariaDB (one server with TLS for the whole program),
// checked with the mariadb command-line client.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "microservices/common/db/sqldb/sqldb.h"
#include "tests/fixtures/mariadb_fixture.h"

namespace {

// Runs the driver against a live server that one global test environment starts before the first
// test and drops after the last. Tests build a ConnConfig with Plain or WithCert, open a handle
// with MustOpen and, when a connection or statement fails, compare the error number that
// ErrorNumber extracts. Effects are cross-checked through `server`, a borrowed pointer that is
// valid only between SetUp and TearDown. Table appdb.t is shared, so the tests that insert rows
// delete them again before they end.
dbtest::MariaDb* server = nullptr;

class ServerEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    db_ = dbtest::MariaDb::Start(/*tls=*/true);
    server = db_.get();
    // The doubled quote in the first password is SQL escaping, so the stored password is
    // p;@/:{}w'd}, which must stay equal to the one in Plain. REQUIRE X509 makes the server refuse
    // the second user unless the client presents a certificate, even with the right password.
    server->Sql(
        "CREATE DATABASE appdb;"
        "CREATE USER 'plain'@'%' IDENTIFIED BY 'p;@/:{}w''d}';"
        "GRANT ALL ON appdb.* TO 'plain'@'%';"
        "CREATE USER 'cert'@'%' IDENTIFIED BY 'certpw' REQUIRE X509;"
        "GRANT ALL ON appdb.* TO 'cert'@'%';"
        "CREATE TABLE appdb.t (id INT PRIMARY KEY, name VARCHAR(64), data VARBINARY(64), "
        "n BIGINT, f DOUBLE)");
  }
  void TearDown() override {
    // Clears the borrowed pointer before the owner destroys the object, so it never dangles.
    server = nullptr;
    db_.reset();
  }

 private:
  std::unique_ptr<dbtest::MariaDb> db_;
};

sqldb::ConnConfig Plain(std::string database = "appdb") {
  sqldb::ConnConfig c;
  c.host = "127.0.0.1";
  c.port = server->Port();
  c.user = "plain";
  c.password = "p;@/:{}w'd}";
  c.database = std::move(database);
  return c;
}

sqldb::ConnConfig WithCert() {
  sqldb::ConnConfig c = Plain();
  c.user = "cert";
  c.password = "certpw";
  c.tls = sqldb::TLSProfile{server->Ca(), server->ClientCert(), server->ClientKey()};
  return c;
}

// Opening is expected to succeed even for unreachable servers or wrong credentials; those failures
// surface at the first Ping. EXPECT is used because gtest's ASSERT macros need a void function, so
// after a failed open the caller gets null.
std::shared_ptr<sqldb::Db> MustOpen(const sqldb::ConnConfig& c) {
  auto db = sqldb::Open("mysql", c);
  EXPECT_TRUE(db.has_value());
  return db ? *db : nullptr;
}

// Gives -1 for an error that did not come from the driver, which matches none of the positive
// numbers the tests expect.
int ErrorNumber(const platform::Err& err) {
  const sqldb::DriverError* d = sqldb::AsDriverError(err);
  return d ? d->Number() : -1;
}

TEST(MariaDb, PasswordWithSeparatorsLogsInAndValuesRoundTrip) {
  auto db = MustOpen(Plain());
  ASSERT_EQ(db->Ping(), nullptr);
  // The explicit length of 6 is needed because the data begins with a NUL byte; without it the
  // string would be empty.
  const std::string bytes("\x00\xff\xfe;'\"", 6);
  auto ins = db->Prepare("INSERT INTO t (id, name, data, n, f) VALUES (?, ?, ?, ?, ?)");
  ASSERT_TRUE(ins.has_value()) << ins.error()->Error();
  // 1LL << 40 is 1099511627776, too large for 32 bits, so a truncated integer would show. 2.5 is
  // exact in binary, so the later equality checks on the double hold.
  auto r = (*ins)->Exec({1, "Grüße 'x'", sqldb::Value::Bytes(bytes), 1LL << 40, 2.5});
  ASSERT_TRUE(r.has_value()) << r.error()->Error();
  EXPECT_EQ(r->rows_affected, 1);
  ASSERT_TRUE((*ins)->Exec({2, nullptr, nullptr, nullptr, nullptr}).has_value());

  // An independent client sees exactly what was written.
  EXPECT_EQ(server->Sql("SELECT id, name, HEX(data), n, f FROM appdb.t ORDER BY id"),
            "1\tGrüße 'x'\t00FFFE3B2722\t1099511627776\t2.5\n2\tNULL\tNULL\tNULL\tNULL\n");

  std::string name, data;
  int64_t n = 0;
  double f = 0;
  ASSERT_EQ(db->QueryRow("SELECT name, data, n, f FROM t WHERE id=?", {1}).Scan(name, data, n, f),
            nullptr);
  EXPECT_EQ(name, "Grüße 'x'");
  EXPECT_EQ(data, bytes);
  EXPECT_EQ(n, 1LL << 40);
  EXPECT_EQ(f, 2.5);
  // The same through the text protocol (no arguments).
  auto rows = db->Query("SELECT id, name FROM t ORDER BY id");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->AllRows(),
            (std::vector<std::vector<sqldb::Value>>{{1, "Grüße 'x'"}, {2, sqldb::Value()}}));
  // A NULL column leaves the optional empty, whereas a missing row, as with id 99 below, makes
  // Scan return the no-rows error.
  std::optional<std::string> maybe;
  ASSERT_EQ(db->QueryRow("SELECT name FROM t WHERE id=2").Scan(maybe), nullptr);
  EXPECT_FALSE(maybe.has_value());
  EXPECT_TRUE(sqldb::IsNoRows(db->QueryRow("SELECT name FROM t WHERE id=99").Scan(name)));
  ASSERT_TRUE(db->Exec("DELETE FROM t").has_value());
  EXPECT_EQ(db->Close(), nullptr);
}

TEST(MariaDb, ServerErrorsCarryTheirNumbers) {
  auto db = MustOpen(Plain());
  // A statement the server refuses fails when it is prepared, not when it first runs.
  auto missing = db->Prepare("SELECT * FROM no_such_table WHERE id=?");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(ErrorNumber(missing.error()), 1146);
  EXPECT_EQ(missing.error()->Error(),
            "Error 1146 (42S02): Table 'appdb.no_such_table' doesn't exist");

  // The first insert must succeed, so id 5 must not be left over from another test; the repeat
  // then breaks the primary key.
  ASSERT_TRUE(db->Exec("INSERT INTO t (id) VALUES (?)", {5}).has_value());
  auto dup = db->Exec("INSERT INTO t (id) VALUES (?)", {5});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(ErrorNumber(dup.error()), 1062);
  EXPECT_EQ(sqldb::AsDriverError(dup.error())->SqlState(), "23000");

  // Never more than one statement per call.
  auto multi = db->Exec("DELETE FROM t; DROP TABLE t");
  ASSERT_FALSE(multi.has_value());
  EXPECT_EQ(ErrorNumber(multi.error()), 1064);
  // A count of 1 proves that neither half ran: the row with id 5 is still there, and so is the
  // table.
  EXPECT_EQ(server->Sql("SELECT COUNT(*) FROM appdb.t"), "1\n");
  ASSERT_TRUE(db->Exec("DELETE FROM t").has_value());
}

TEST(MariaDb, ServerLevelHandleCreatesDatabase) {
  // An empty database name connects without selecting a schema. SetUp has already created appdb,
  // so this exercises the IF NOT EXISTS path and the count stays 1.
  auto db = MustOpen(Plain(""));
  auto r = db->Exec("CREATE DATABASE IF NOT EXISTS appdb");
  ASSERT_TRUE(r.has_value()) << r.error()->Error();
  EXPECT_EQ(
      server->Sql("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name='appdb'"),
      "1\n");
}

TEST(MariaDb, TlsWithClientCertificate) {
  struct Case {
    const char* name;
    // Edits a fresh WithCert configuration, so each case states only its difference and no change
    // carries over to the next.
    std::function<void(sqldb::ConnConfig&)> change;
    int error;  // 0: logs in
  };
  const Case cases[] = {
      {"client certificate", [](sqldb::ConnConfig&) {}, 0},
      {"host name checked too", [](sqldb::ConnConfig& c) { c.tls->verify_host = true; }, 0},
      {"TLS 1.2 only", [](sqldb::ConnConfig& c) { c.tls->max_version = 0x0303; }, 0},
      {"no TLS for an X509 user", [](sqldb::ConnConfig& c) { c.tls.reset(); }, 1045},
      {"TLS without the client certificate",
       [](sqldb::ConnConfig& c) { c.tls->cert_file = c.tls->key_file = ""; }, 1045},
      {"server certificate from another CA",
       [](sqldb::ConnConfig& c) { c.tls->ca_file = server->OtherCa(); }, 2026},
      {"another CA, chain checked without the host name",
       [](sqldb::ConnConfig& c) {
         // With the host name check off, the wrong CA alone must still cause the 2026 failure.
         c.tls->ca_file = server->OtherCa();
         c.tls->verify_host = false;
       },
       2026},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    sqldb::ConnConfig c = WithCert();
    tc.change(c);
    auto db = MustOpen(c);
    platform::Err err = db->Ping();
    if (tc.error == 0) {
      ASSERT_EQ(err, nullptr) << err->Error();
      std::string name, version;
      ASSERT_EQ(db->QueryRow("SHOW SESSION STATUS LIKE 'Ssl_version'").Scan(name, version),
                nullptr);
      // 0x0303 is the protocol number of TLS 1.2, so the capped case must report TLSv1.2 and the
      // other successful ones TLSv1.3. Reading c.tls is valid here because the case that resets it
      // expects an error.
      EXPECT_EQ(version, c.tls->max_version == 0x0303 ? "TLSv1.2" : "TLSv1.3");
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(ErrorNumber(err), tc.error) << err->Error();
    }
  }
}

// A loopback listener that either closes each connection at once or holds it silently.
class Listener {
 public:
  // The port stays zero in the address, so the kernel picks a free one and getsockname reads it
  // back. The thread starts last, once the socket is listening and port_ is set.
  explicit Listener(bool hold) : hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // A failed accept ends the thread, as does a connection that arrives after stop_ is set;
        // the latter is closed here because it never enters held_.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        if (hold_) {
          held_.push_back(c);
        } else {
          ::close(c);
        }
      }
    });
  }
  // The order matters: stop_ is set first, then shutdown wakes the blocked accept, and join waits
  // for the thread. Only then are the descriptors closed, so the thread cannot accept on a closed
  // or reused number.
  ~Listener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  std::string Port() const { return std::to_string(port_); }

 private:
  bool hold_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Needs no lock: the accept thread alone appends to it, and the destructor reads it only after
  // the join.
  std::vector<int> held_;
  std::thread thread_;
};

TEST(MariaDb, BadServersFailWithTheDriversError) {
  Listener closing(false);
  Listener silent(true);
  struct Case {
    const char* name;
    std::string port;
    int error;
  };
  // The wrong password matters only in the first case, since the other three never get as far as a
  // login. Both listeners lead to 2013, one by dropping the connection and the other by staying
  // silent until the time-out.
  const Case cases[] = {
      {"wrong password", server->Port(), 1045},
      {"nothing listening", "1", 2002},
      {"closes during the handshake", closing.Port(), 2013},
      {"never answers (connect time-out)", silent.Port(), 2013},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    sqldb::ConnConfig c = Plain();
    c.port = tc.port;
    c.password = "wrong";
    // Keeps the silent case short, as that listener never sends a byte.
    c.connect_timeout = std::chrono::seconds(1);
    auto db = MustOpen(c);
    platform::Err err = db->Ping();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(ErrorNumber(err), tc.error) << err->Error();
    // The password used here is the word "wrong", so this checks that the error text does not
    // reveal it.
    EXPECT_EQ(err->Error().find("wrong"), std::string::npos);
  }
}

}  // namespace

// A custom main is needed to register the environment before the tests run. gtest takes ownership
// of it and deletes it.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ServerEnv);
  return RUN_ALL_TESTS();
}
