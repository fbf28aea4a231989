/*
 * Checks the connection settings from credentials to finished connection records, with the
 * coordination store held in memory and the host resolver replaced where names must be looked up.
 * The fixture's SetUp installs callbacks that read its own fields, so a test stores parameters,
 * sets the mark or a parameter to fail, and then calls the function under test. Most tests run a
 * table of cases through one loop and compare values or whole error texts. The environment, the
 * credential callbacks and the resolver are shared by the process, so they are put back between
 * tests and, where it matters, between cases.
 */
#include "microservices/common/db/sqldb/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/testing.h"
#include "microservices/common/db/sqldb/testing.h"
#include "shared/platform/os/env.h"
#include "shared/qzk/qzk.h"
#include "shared/vxterr/error.h"
#include "tests/fixtures/fake_store.h"
#include "tests/fixtures/scratch_root.h"

namespace sqldb {
namespace {

// Bound by reference to the scratch folder's own string, so a test sees the value it has when the
// test runs.
const std::string& kRoot = qeltest::kScratchRoot.dir;

// Settings over the in-memory coordination store, with the mark and the decrypt in the test's
// hands.
class Settings : public ::testing::Test {
 protected:
  // Clears the environment first, since a DB_URI or CONNECT_DB_USING_IP left by the shell or an
  // earlier test would change which source wins or whether a host is switched.
  void SetUp() override {
    for (const char* v : {"DB_URI", "DB_USER", "DB_PASS", "CONNECT_DB_USING_IP"}) {
      platform::UnsetEnv(v);
    }
    // Fails operations on the one parameter named in fail_path. That field holds the short name,
    // such as "dburi", and zk.Path turns it into the full path to compare. "exists" is let
    // through, so the parameter still looks present and the error comes from the operation that
    // follows. An empty fail_path fails nothing.
    zk.hook = [this](std::string_view op, std::string_view path) -> platform::Err {
      if (!fail_path.empty() && path == zk.Path(fail_path) && op != "exists") {
        return platform::NewError("zk: injected failure");
      }
      return nullptr;
    };
    // The first callback answers for the mark and the second for the decrypt. Both capture the
    // fixture, so a test can change mark after SetUp and the next call sees it.
    UseStoredCreds({[this] { return mark; },
                    [this](std::string_view name) -> platform::Result<std::string> {
                      // Recorded before the value is read, so an attempt that fails is counted
                      // too.
                      decrypts.emplace_back(name);
                      auto v = qzk::GetConfigParam("db_cred");
                      if (!v) return v;
                      // An empty credential is an error here, which lets a case tell "stored but
                      // empty" from a usable password.
                      if (v->empty())
                        return platform::Fail(platform::NewError("Failed to decrypt the cred"));
                      // The prefix shows that a password came through the decrypt: stored "blob"
                      // comes back as "clear:blob", while one from the environment has no prefix.
                      return "clear:" + *v;
                    }});
  }
  // The callbacks hold a pointer to this fixture and must be gone before it is destroyed. The
  // resolver is cleared here as well because HostSwitch installs one that refers to a local map,
  // and a failed ASSERT there would leave it in place.
  void TearDown() override {
    UseStoredCreds({});
    UseResolver(nullptr);
  }
  void Put(const std::string& param, const std::string& value) { zk.Put(param, value); }
  // The placeholder keeps a parameter that is absent apart from one that is stored empty.
  std::string Stored(const std::string& param) { return zk.Get(param).value_or("<missing>"); }

  // Must stay above store and conn: members are initialised in declaration order, and those two
  // are references into this object.
  qeltest::ScopedFakeStore zk;
  // A reference, so assigning to it replaces the store that zk itself holds.
  std::shared_ptr<qzk::FakeStore>& store = zk.store;
  std::shared_ptr<qzk::FakeConn>& conn = zk.last;  // the last session opened
  // Short name of the parameter whose operations fail; empty for none.
  std::string fail_path;
  bool mark = false;
  // One entry for each call of the decrypt callback, in order.
  std::vector<std::string> decrypts;
};

// The colon alone decides the dialect: "db.example:3306" has one and is MySQL,
// "server=db;port=1433" has none and is MS SQL Server. No fixture is needed because these
// functions depend only on their arguments.
TEST(Dialect, RuleDriverAndCreateStatement) {
  EXPECT_EQ(DialectOf("db.example:3306"), kMySQL);
  EXPECT_EQ(DialectOf("server=db;port=1433"), kMsSql);
  EXPECT_EQ(DialectOf(""), kMsSql);
  EXPECT_EQ(getDriverName(kMySQL), "mysql");
  EXPECT_EQ(getDriverName(kMsSql), "mssql");
  EXPECT_EQ(getCreateDBQuery(kMySQL, "QELCore"), "CREATE DATABASE IF NOT EXISTS QELCore");
  // MS SQL Server has no IF NOT EXISTS clause on CREATE DATABASE, so the statement looks the name
  // up in sys.databases first. The name therefore appears twice, once as a string literal and once
  // as a bracketed identifier.
  EXPECT_EQ(getCreateDBQuery(kMsSql, "QELCore"),
            "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'QELCore') BEGIN CREATE "
            "DATABASE [QELCore] END");
}

// With the mark set, each value comes from the environment first and from the store when it is
// missing there, so sources can mix. Without it the stored address decides for all three: if it is
// present, user and password come from the store too; if it is missing or cannot be read, all
// three come from the environment.
TEST_F(Settings, GetDBCredsSourceOrder) {
  // want is compared only when ok is true, while decrypted is checked for failing cases as well.
  struct Case {
    const char* name;
    bool mark;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> params;
    std::string fail_path;
    bool ok;
    DBCreds want;
    bool decrypted;
  };
  // Every value differs from its counterpart in kEnv, so a result shows which source it came from.
  const std::map<std::string, std::string> kStored = {
      {"dburi", "zkhost:3306"}, {"dbuser", "zkuser"}, {"db_cred", "blob"}};
  const std::map<std::string, std::string> kEnv = {
      {"DB_URI", "envhost:3306"}, {"DB_USER", "envuser"}, {"DB_PASS", "envpass"}};
  // The two "user read fails" cases also pin the order of the reads: the user is fetched before
  // the password, so no decrypt is attempted. "No mark, empty credential" gets as far as the
  // decrypt and fails there, hence ok false with decrypted true.
  const Case cases[] = {
      {"mark, all in the environment",
       true,
       kEnv,
       kStored,
       "",
       true,
       {"envhost:3306", "envuser", "envpass"},
       false},
      {"mark, environment empty",
       true,
       {},
       kStored,
       "",
       true,
       {"zkhost:3306", "zkuser", "clear:blob"},
       true},
      {"mark, only the password stored",
       true,
       {{"DB_URI", "e:1"}, {"DB_USER", "u"}},
       kStored,
       "",
       true,
       {"e:1", "u", "clear:blob"},
       true},
      {"mark, address read fails", true, {}, kStored, "dburi", false, {}, false},
      {"mark, user read fails", true, {{"DB_URI", "e:1"}}, kStored, "dbuser", false, {}, false},
      {"no mark, stored address wins over the environment",
       false,
       kEnv,
       kStored,
       "",
       true,
       {"zkhost:3306", "zkuser", "clear:blob"},
       true},
      {"no mark, no stored address",
       false,
       kEnv,
       {},
       "",
       true,
       {"envhost:3306", "envuser", "envpass"},
       false},
      {"no mark, nothing anywhere", false, {}, {}, "", true, {"", "", ""}, false},
      {"no mark, address read fails",
       false,
       kEnv,
       kStored,
       "dburi",
       true,
       {"envhost:3306", "envuser", "envpass"},
       false},
      {"no mark, empty credential",
       false,
       {},
       {{"dburi", "zkhost:3306"}, {"dbuser", "zkuser"}},
       "",
       false,
       {},
       true},
      {"no mark, user read fails", false, {}, kStored, "dbuser", false, {}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new store for each case, since parameters of the case before would otherwise remain: "no
    // mark, no stored address" needs "dburi" to be absent. The session is reset along with it so
    // that none stays tied to the old store.
    store = std::make_shared<qzk::FakeStore>();
    qzk::Reset();
    for (const char* v : {"DB_URI", "DB_USER", "DB_PASS"}) platform::UnsetEnv(v);
    for (const auto& [k, v] : tc.env) platform::SetEnv(k, v);
    for (const auto& [k, v] : tc.params) Put(k, v);
    mark = tc.mark;
    fail_path = tc.fail_path;
    decrypts.clear();
    auto got = GetDBCreds();
    // Stands before the branch on ok so that it covers failures too. At most one decrypt is
    // expected for each call.
    EXPECT_EQ(decrypts.size(), tc.decrypted ? 1u : 0u);
    if (!tc.ok) {
      ASSERT_FALSE(got.has_value());
      // Whatever the cause, the caller gets this one text; the injected "zk: injected failure"
      // does not show through.
      EXPECT_EQ(got.error()->Error(), "ErrInitDBFailed: Failed to get DB details");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error()->Error();
    EXPECT_EQ(got->uri, tc.want.uri);
    EXPECT_EQ(got->user, tc.want.user);
    EXPECT_EQ(got->password, tc.want.password);
  }
  // With the mark set and all three in the environment no parameter is read at all.
  qzk::Reset();
  // Forgets the session seen last, so a non-null conn afterwards can only mean that GetDBCreds
  // opened one.
  conn.reset();
  mark = true;
  for (const auto& [k, v] : kEnv) platform::SetEnv(k, v);
  ASSERT_TRUE(GetDBCreds().has_value());
  EXPECT_EQ(conn, nullptr);
}

// The stored password through the real key material: decrypted with the product key, and the
// configuration-service mark read from it.
TEST_F(Settings, GetDBCredsDecryptsWithTheProductKey) {
  // Drops the callbacks that SetUp installed, so the mark and the decrypt come from the crypt
  // module.
  UseStoredCreds({});
  qcrypt::ResetForTest();
  const std::string keys = kRoot + "/keys";
  // The steps build on each other: the folder exists before the key pair is written to it, the
  // pair exists before InitKeys is given the folder, and the product key is made before anything
  // is encrypted with it.
  std::filesystem::create_directories(keys);
  qcrypt::SetQELKeysPath(keys);
  ASSERT_EQ(qcrypt::GenerateAndWriteKeyPair(keys), nullptr);
  ASSERT_EQ(qcrypt::InitKeys(keys), nullptr);
  ASSERT_EQ(qcrypt::GenerateQELKey(), nullptr);
  // The semicolon separates items in an MS SQL address, so this password also shows that the text
  // passes through unchanged.
  auto blob = qcrypt::EncryptWithQELEncKeyStr("db;pass");
  ASSERT_TRUE(blob.has_value());
  Put("dburi", "zkhost:3306");
  Put("dbuser", "zkuser");
  Put("db_cred", *blob);
  auto got = GetDBCreds();
  ASSERT_TRUE(got.has_value()) << got.error()->Error();
  EXPECT_EQ(got->password, "db;pass");
  // With the mark set the environment comes first.
  qcrypt::SetInQELConfig();
  // Only the address is set here. DB_USER and DB_PASS were cleared in SetUp, so the password
  // checked below still comes from the store.
  platform::SetEnv("DB_URI", "envhost:3306");
  got = GetDBCreds();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->uri, "envhost:3306");
  EXPECT_EQ(got->password, "db;pass");
  // An empty stored credential with the key in memory does not decrypt.
  Put("db_cred", "");
  EXPECT_EQ(GetDBCreds().error()->Error(), "ErrInitDBFailed: Failed to get DB details");
  qcrypt::ResetForTest();
}

// Three kinds of path: the CA path holds the full old prefix and is rewritten, the certificate
// path holds only "qel_prefixes" and keeps its text, and the key path holds neither.
TEST_F(Settings, SecureInfoAndFixPath) {
  Put("dbsecure", "yes");
  Put("dbclientca", "/qel_prefixes/letc_qel/certs/ca.pem");
  Put("dbclientcert", "/data/qel_prefixes/client.pem");
  Put("dbclientkey", "/etc/key.pem");
  auto info = GetDBSecureInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->secure, "yes");
  EXPECT_EQ(info->ca, "/qel/certs/ca.pem");
  EXPECT_EQ(Stored("dbclientca"), "/qel/certs/ca.pem");  // written back once
  EXPECT_EQ(info->cert, "/data/qel_prefixes/client.pem");
  EXPECT_EQ(Stored("dbclientcert"), "/data/qel_prefixes/client.pem");
  EXPECT_EQ(info->key, "/etc/key.pem");
  // Every occurrence is replaced, not just the first. The call also writes its result to the
  // parameter it is given, so "dbclientkey" no longer holds "/etc/key.pem" after this.
  EXPECT_EQ(fixPath("a/qel_prefixes/letc_qel/b/qel_prefixes/letc_qel", "dbclientkey"),
            "a/qel/b/qel");

  // Unlike GetDBCreds, this function hands back the store's own error, so the injected text is
  // expected as it stands.
  fail_path = "dbclientcert";
  info = GetDBSecureInfo();
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error()->Error(), "zk: injected failure");
}

// Runs each address, TLS switch and stored extra item through the builders and compares the
// resulting record, or the full error text, as one string.
TEST_F(Settings, ConnectionRecords) {
  // The file paths are filled in even with the switch off, so the cases show that paths alone do
  // not turn TLS on. "mssql extra encrypt on" uses this record too: the stored item turns
  // encryption on and the CA path is then taken from here.
  const DBSecureInfo off{"no", "/ca.pem", "/c.pem", "/k.pem"};
  const DBSecureInfo on{"yes", "/ca.pem", "/c.pem", "/k.pem"};
  const DBSecureInfo capital{"Yes", "/ca.pem", "/c.pem", "/k.pem"};
  struct Case {
    const char* name;
    DatastoreType dialect;
    std::string uri;
    std::string database;
    DBSecureInfo secure;
    std::string conn_param;
    std::string want;  // the record in brief, or "error: <text>"
  };
  // The first five fields are always written, so an empty database leaves a trailing bar, as in
  // "db|3306|u|p;@/:|". The rest appear only when set, which makes an unexpected TLS or option
  // value fail the comparison.
  auto brief = [](const ConnConfig& c) {
    std::string s = c.host + "|" + c.port + "|" + c.user + "|" + c.password + "|" + c.database;
    if (!c.tls_profile.empty()) s += "|tls=" + c.tls_profile;
    if (c.encrypt) s += "|encrypt ca=" + c.ca_file;
    for (const auto& [k, v] : c.options) s += "|" + k + "=" + v;
    // 30 seconds is the value of a record with no time-out item, so it is left out of the text.
    if (c.connect_timeout != std::chrono::seconds(30)) {
      s += "|timeout=" + std::to_string(c.connect_timeout.count());
    }
    return s;
  };
  // MySQL cases ignore the extra items, as ";app name=x" shows. For MS SQL, known items are stored
  // under the option's own name, so "workstation id=w1" becomes WSID=w1, and time-outs go to
  // connect_timeout instead. Extra items are applied after the address: in the last case "dial
  // timeout=2147483647" from the address gives way to the stored 5. Item names are matched without
  // regard to case, and errors show them in lower case.
  const Case cases[] = {
      {"mysql server level", kMySQL, "db:3306", "", off, ";app name=x", "db|3306|u|p;@/:|"},
      {"mysql with database", kMySQL, "db:3306", "QELCore", off, "", "db|3306|u|p;@/:|QELCore"},
      {"mysql TLS", kMySQL, "db:3306", "QELCore", on, "", "db|3306|u|p;@/:|QELCore|tls=custom"},
      {"mysql TLS switch not exactly yes", kMySQL, "db:3306", "", capital, "", "db|3306|u|p;@/:|"},
      {"mysql IPv6", kMySQL, "[::1]:3306", "", off, "", "::1|3306|u|p;@/:|"},
      {"mysql without port", kMySQL, "db:", "", off, "",
       "error: invalid database address port \"\": not a port number from 1 to 65535"},
      {"mysql highest port", kMySQL, "db:65535", "", off, "", "db|65535|u|p;@/:|"},
      // Wrapped, 119315 would dial 53779, and a port past 2^64 the default port 3306.
      {"mysql port past 65535", kMySQL, "db:119315", "", off, "",
       "error: invalid database address port \"119315\": not a port number from 1 to 65535"},
      {"mysql port 2^64", kMySQL, "db:18446744073709551616", "", off, "",
       "error: invalid database address port \"18446744073709551616\": not a port number from 1 "
       "to 65535"},
      {"mysql port 0", kMySQL, "db:0", "", off, "",
       "error: invalid database address port \"0\": not a port number from 1 to 65535"},
      {"mysql signed port", kMySQL, "db:+3306", "", off, "",
       "error: invalid database address port \"+3306\": not a port number from 1 to 65535"},
      {"mysql too many colons", kMySQL, "a:b:3306", "", off, "",
       "error: invalid database address: not host:port"},
      {"mssql server level", kMsSql, "server=sql1;port=1433", "", off, "", "sql1|1433|u|p;@/:|"},
      {"mssql with database", kMsSql, "server=sql1;port=1433", "QELCore", off, "",
       "sql1|1433|u|p;@/:|QELCore"},
      {"mssql TLS", kMsSql, "server=sql1;port=1433", "QELCore", on, "",
       "sql1|1433|u|p;@/:|QELCore|encrypt ca=/ca.pem"},
      {"mssql TLS switch not exactly yes", kMsSql, "server=sql1;port=1433", "", capital, "",
       "sql1|1433|u|p;@/:|"},
      {"mssql extra items", kMsSql, "server=sql1;port=1433", "", off,
       ";app name=qel;ApplicationIntent=ReadOnly;dial timeout=10",
       "sql1|1433|u|p;@/:||APP=qel|ApplicationIntent=ReadOnly|timeout=10"},
      {"mssql extra item without a leading separator", kMsSql, "server=sql1;port=1433", "", off,
       "workstation id=w1", "sql1|1433|u|p;@/:||WSID=w1"},
      {"mssql extra encrypt on", kMsSql, "server=sql1;port=1433", "", off, ";encrypt=true",
       "sql1|1433|u|p;@/:||encrypt ca=/ca.pem"},
      {"mssql empty address", kMsSql, "", "", off, "", "||u|p;@/:|"},
      {"extra item overriding the password", kMsSql, "server=sql1;port=1433", "", off,
       ";password=x",
       "error: invalid database connection parameter item \"password\": it would change the "
       "user, password or database"},
      {"extra item overriding the server", kMsSql, "server=sql1;port=1433", "", off, ";Server=evil",
       "error: invalid database connection parameter item \"server\": it would change the "
       "server"},
      {"extra item overriding the database", kMsSql, "server=sql1;port=1433", "QELCore", off,
       ";database=other",
       "error: invalid database connection parameter item \"database\": it would change the "
       "user, password or database"},
      {"extra item turning encryption off", kMsSql, "server=sql1;port=1433", "", on,
       ";encrypt=disable",
       "error: invalid database connection parameter item \"encrypt\": it would weaken TLS"},
      {"extra item trusting any certificate", kMsSql, "server=sql1;port=1433", "", on,
       ";TrustServerCertificate=true",
       "error: invalid database connection parameter item \"trustservercertificate\": it would "
       "weaken TLS"},
      {"unknown extra item", kMsSql, "server=sql1;port=1433", "", off, ";log=63",
       "error: invalid database connection parameter item \"log\": not a known connection "
       "parameter"},
      {"extra item without =", kMsSql, "server=sql1;port=1433", "", off, ";oops",
       "error: invalid database connection parameter: an item without \"=\""},
      {"address port not a number", kMsSql, "server=sql1;port=x", "", off, "",
       "error: invalid database address item \"port\": not a port number from 1 to 65535"},
      {"address port past 65535", kMsSql, "server=sql1;port=119315", "", off, "",
       "error: invalid database address item \"port\": not a port number from 1 to 65535"},
      {"address port past 2^64", kMsSql, "server=sql1;port=99999999999999999999", "", off, "",
       "error: invalid database address item \"port\": not a port number from 1 to 65535"},
      {"address port 0", kMsSql, "server=sql1;port=0", "", off, "",
       "error: invalid database address item \"port\": not a port number from 1 to 65535"},
      {"address time-out past 2^64", kMsSql,
       "server=sql1;port=1433;connection timeout=99999999999999999999", "", off, "",
       "error: invalid database address item \"connection timeout\": not a number of seconds "
       "from 0 to 2147483647"},
      {"extra time-out past the drivers' range", kMsSql, "server=sql1;port=1433", "", off,
       ";dial timeout=2147483648",
       "error: invalid database connection parameter item \"dial timeout\": not a number of "
       "seconds from 0 to 2147483647"},
      {"extra time-out negative", kMsSql, "server=sql1;port=1433", "", off,
       ";Connection Timeout=-5",
       "error: invalid database connection parameter item \"connection timeout\": not a number "
       "of seconds from 0 to 2147483647"},
      {"time-outs at the ends of the range", kMsSql,
       "server=sql1;port=1;connection timeout=0;dial timeout=2147483647", "", off,
       ";dial timeout=5", "sql1|1|u|p;@/:||timeout=5"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Written for every case, even when empty, so an item from the case before cannot carry over.
    Put("dbconnparam", tc.conn_param);
    // An empty database name in the table selects the builder that connects at the server level.
    auto got = tc.database.empty()
                   ? getConnectionString(kAdbBuilder, tc.dialect, tc.uri, "u", "p;@/:", tc.secure)
                   : getDBConnectionString(kAdbBuilder, tc.dialect, tc.uri, "u",
                                           "p;@/:", tc.database, tc.secure);
    EXPECT_EQ(got ? brief(*got) : "error: " + got.error()->Error(), tc.want);
  }
  // The database check never reads or applies the stored items.
  Put("dbconnparam", ";log=63");
  // The stored item is unknown and its read is set to fail, so a builder that used it in either
  // way would return an error here.
  fail_path = "dbconnparam";
  auto check = getConnectionString(kCheckBuilder, kMsSql, "server=s;port=1", "u", "p", off);
  ASSERT_TRUE(check.has_value());
  EXPECT_TRUE(check->options.empty());
  // The others pass a failed read on as it is.
  auto failed = getConnectionString(kAdbBuilder, kMySQL, "db:3306", "u", "p", off);
  ASSERT_FALSE(failed.has_value());
  // fail_path is still set from above. The read happens for MySQL as well, although its records do
  // not use the items, so its failure stops the connection there too.
  EXPECT_EQ(failed.error()->Error(), "zk: injected failure");
}

// Covers the address rewrite on its own, then which builder applies it and for which value of the
// environment variable.
TEST_F(Settings, HostSwitch) {
  std::map<std::string, std::vector<std::string>> names = {
      {"both", {"2001:db8::5", "192.0.2.5", "192.0.2.6"}},
      {"v6only", {"2001:db8::7"}},
  };
  UseResolver([&](std::string_view host) -> platform::Result<std::vector<std::string>> {
    auto it = names.find(std::string(host));
    if (it == names.end()) return platform::Fail(platform::NewError("lookup: no such host"));
    return it->second;
  });
  struct Case {
    DatastoreType dialect;
    std::string address;
    std::string want;  // or "error"
  };
  // MS SQL output is rebuilt from server and port, so "database=x" disappears, and an address
  // lacking either item is an error. The IPv6 address is bracketed only for MySQL, where a colon
  // also separates the port. "nosuch" does not resolve and comes back unchanged, which is not an
  // error.
  const Case cases[] = {
      {kMsSql, "server=both;port=1433;database=x", "server=192.0.2.5;port=1433"},
      {kMsSql, "server=v6only;port=1433", "server=2001:db8::7;port=1433"},
      {kMsSql, "server=nosuch;port=1433", "server=nosuch;port=1433"},
      {kMsSql, "server=both", "error"},
      {kMsSql, "both;port=1", "error"},
      {kMySQL, "both:3306", "192.0.2.5:3306"},
      {kMySQL, "v6only:3306", "[2001:db8::7]:3306"},
      {kMySQL, "nosuch:3306", "nosuch:3306"},
      {kMySQL, "both", "error"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.address);
    auto got = switchHostNameWithIp(tc.address, tc.dialect);
    EXPECT_EQ(got ? *got : "error", tc.want);
  }
  // Only the data-service copy switches, and only for exactly "yes".
  for (const char* value : {"yes", "Yes", ""}) {
    SCOPED_TRACE(value);
    platform::SetEnv("CONNECT_DB_USING_IP", value);
    // The empty DBSecureInfo has a switch other than "yes", so no TLS profile is involved.
    auto vxt = getConnectionString(kVxtsqlBuilder, kMySQL, "both:3306", "u", "p", {});
    auto adb = getConnectionString(kAdbBuilder, kMySQL, "both:3306", "u", "p", {});
    ASSERT_TRUE(vxt && adb);
    EXPECT_EQ(vxt->host, std::string(value) == "yes" ? "192.0.2.5" : "both");
    EXPECT_EQ(adb->host, "both");
  }
  // The system resolver: localhost comes from the hosts file, IPv4 first.
  UseResolver(nullptr);
  EXPECT_EQ(switchHostNameWithIp("localhost:3306", kMySQL).value_or("error"), "127.0.0.1:3306");
}

}  // namespace
}  // namespace sqldb
