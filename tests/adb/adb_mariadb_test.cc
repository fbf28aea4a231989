// The authentication database against a real MariaDB with TLS (one server for the program),
// settings from the in-memory coordination store, checked with the mariadb client.

#include "microservices/auth/adb/adb.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "microservices/common/db/sqldb/settings.h"
#include "microservices/common/db/sqldb/testing.h"
#include "shared/platform/os/env.h"
#include "shared/qzk/qzk.h"
#include "shared/vxterr/error.h"
#include "tests/fixtures/fake_store.h"
#include "tests/fixtures/mariadb_fixture.h"
#include "tests/fixtures/scratch_root.h"

namespace {

dbtest::MariaDb* server = nullptr;
const std::string& host_root = qeltest::kScratchRoot.dir;
qeltest::ScopedFakeStore* zk = nullptr;
using qeltest::WriteFile;

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    db_ = dbtest::MariaDb::Start(/*tls=*/true);
    server = db_.get();
    server->Sql(
        "CREATE USER 'qel'@'%' IDENTIFIED BY 'Pw;@/:{}x';"
        "GRANT ALL ON *.* TO 'qel'@'%';"
        "CREATE USER 'qelx'@'%' IDENTIFIED BY 'x509pw' REQUIRE X509;"
        "GRANT ALL ON *.* TO 'qelx'@'%';");
    zk_ = std::make_unique<qeltest::ScopedFakeStore>();
    zk = zk_.get();
    // The stored password as the key material would give it back.
    sqldb::UseStoredCreds({[] { return false; },
                           [](std::string_view) -> platform::Result<std::string> {
                             return qzk::GetConfigParam("db_cred");
                           }});
  }
  void TearDown() override {
    sqldb::UseStoredCreds({});
    zk = nullptr;
    zk_.reset();
    server = nullptr;
    db_.reset();
  }

 private:
  std::unique_ptr<dbtest::MariaDb> db_;
  std::unique_ptr<qeltest::ScopedFakeStore> zk_;
};

void Put(const std::string& param, const std::string& value) { zk->Put(param, value); }

// Plain login as "qel"; the tests that need TLS change the settings.
void PlainSettings() {
  Put("dburi", "127.0.0.1:" + server->Port());
  Put("dbuser", "qel");
  Put("db_cred", "Pw;@/:{}x");
  Put("dbsecure", "no");
  Put("dbclientca", server->Ca());
  Put("dbclientcert", server->ClientCert());
  Put("dbclientkey", server->ClientKey());
  Put("dbconnparam", "");
}

// Server-side connections of the user, as the server counts them.
int ConnectionsOf(const std::string& user) {
  return std::stoi(
      server->Sql("SELECT COUNT(*) FROM information_schema.processlist WHERE user='" + user + "'"));
}

TEST(Adb, InitTwiceKeepsRowsAndClosesTheOldPool) {
  PlainSettings();
  adb::SqlDb& h = adb::Instance();
  ASSERT_EQ(h.Init(), nullptr);
  EXPECT_EQ(server->Sql("SELECT table_name FROM information_schema.tables WHERE "
                        "table_schema='QELCore' ORDER BY table_name"),
            "authconfig\nauthjwt\nauthroles\n");
  ASSERT_EQ(h.InsertRole("Admin", "CN=Admin,DC=x", "user", "rootadmin"), nullptr);
  // Only the pooled connection is left; the server-level one is gone.
  EXPECT_EQ(ConnectionsOf("qel"), 1);
  ASSERT_EQ(h.Init(), nullptr);
  EXPECT_EQ(ConnectionsOf("qel"), 1);  // the old pool's connection closed with it
  EXPECT_EQ(server->Sql("SELECT adminName FROM QELCore.authroles"), "admin\n");
  server->Sql("DELETE FROM QELCore.authroles");
}

TEST(Adb, InsertAndListRoles) {
  PlainSettings();
  adb::SqlDb& h = adb::Instance();
  ASSERT_EQ(h.Init(), nullptr);
  auto [empty, none] = h.ListRoles();
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(empty.empty());

  struct Case {
    std::string name, dn, role;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"ΣΑΣ.Admin", "CN=İLKER,DC=Example", "rootadmin", ""},
      {"reader", "cn=r", "readadmin", ""},
      {"x", "cn=x", "Rootadmin", "ErrInvalidRoleType: Invalid Role specified:Rootadmin"},
      {"x", "cn=x", "root", "ErrInvalidRoleType: Invalid Role specified:root"},
      {"ΣΑΣ.ADMIN", "cn=dup", "executeadmin",
       "ErrDuplicateRole: Add role failed, Duplicate entry found, "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name + " " + tc.role);
    platform::Err err = h.InsertRole(tc.name, tc.dn, "user", tc.role);
    if (tc.error.empty()) {
      EXPECT_EQ(err, nullptr) << err->Error();
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Error().substr(0, tc.error.size()), tc.error);
    }
  }
  // Name and DN lower-cased rune by rune (Unicode), role and object type as given.
  EXPECT_EQ(server->Sql("SELECT adminName, adminDN, role, objectType FROM QELCore.authroles "
                        "ORDER BY adminName"),
            "reader\tcn=r\treadadmin\tuser\nσασ.admin\tcn=ilker,dc=example\trootadmin\tuser\n");
  auto [roles, err] = h.ListRoles();
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(roles.size(), 2u);
  std::map<std::string, adb::AdminRole> by_name;
  for (const auto& r : roles) by_name[r.AdminName] = r;
  ASSERT_EQ(by_name.count("σασ.admin"), 1u);
  EXPECT_EQ(by_name["σασ.admin"].AdminDN, "cn=ilker,dc=example");
  EXPECT_EQ(by_name["σασ.admin"].Role, "rootadmin");
  EXPECT_EQ(by_name["reader"].ObjectType, "user");
  server->Sql("DELETE FROM QELCore.authroles");
}

TEST(Adb, DirectoryConfigurationStoredByteForByte) {
  PlainSettings();
  adb::SqlDb& h = adb::Instance();
  ASSERT_EQ(h.Init(), nullptr);
  server->Sql("DELETE FROM QELCore.authconfig");
  auto none = h.GetLdapConfigDB();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  adb::LDAPConfig c;
  c.Host = "ldap.example:636";
  c.ProxyDN = "cn=proxy,dc=<x>&y";
  c.ServerContext = "o=srv";
  c.ConfigServer = "10.0.0.1:8105";
  // Without a credential the new row's proxycred stays NULL; no list is written as null; the
  // zero time is year 1.
  ASSERT_EQ(h.UpdateLdapConfigDB(c), nullptr);
  EXPECT_EQ(
      server->Sql("SELECT ldapConfig, proxycred IS NULL FROM QELCore.authconfig"),
      "{\"host\":\"ldap.example:636\",\"proxyDN\":\"cn=proxy,dc=\\\\u003cx\\\\u003e\\\\u0026y\","
      "\"proxyCred\":\"\",\"loginContext\":null,\"serverContext\":\"o=srv\","
      "\"configServer\":\"10.0.0.1:8105\",\"ProxyPassCh\":\"0001-01-01T00:00:00Z\"}\t1\n");

  // A credential of raw bytes: the column holds them exactly, the JSON their UTF-8 coercion.
  c.ProxyCred = std::string(
      "\x01\xff\xfe"
      "ab",
      5);
  c.LoginContext = std::vector<std::string>{"ou=b", "ou=a"};
  auto t = platform::Time::ParseRFC3339("2024-03-05T06:07:08.120+05:30");
  ASSERT_TRUE(t.has_value());
  c.ProxyPassCh = *t;
  ASSERT_EQ(h.UpdateLdapConfigDB(c), nullptr);
  EXPECT_EQ(server->Sql("SELECT COUNT(*), HEX(proxycred) FROM QELCore.authconfig"),
            "1\t01FFFE6162\n");
  EXPECT_EQ(
      server->Sql("SELECT ldapConfig FROM QELCore.authconfig"),
      "{\"host\":\"ldap.example:636\",\"proxyDN\":\"cn=proxy,dc=\\\\u003cx\\\\u003e\\\\u0026y\","
      "\"proxyCred\":\"\\\\u0001\\\\ufffd\\\\ufffdab\",\"loginContext\":[\"ou=b\",\"ou=a\"],"
      "\"serverContext\":\"o=srv\",\"configServer\":\"10.0.0.1:8105\","
      "\"ProxyPassCh\":\"2024-03-05T06:07:08.12+05:30\"}\n");
  auto got = h.GetLdapConfigDB();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->ProxyCred, c.ProxyCred);  // from the column, not the JSON
  EXPECT_EQ((*got)->LoginContext, c.LoginContext);
  EXPECT_EQ((*got)->ProxyPassCh, c.ProxyPassCh);
  EXPECT_EQ((*got)->ProxyDN, c.ProxyDN);

  // A stored row whose JSON has a credential but whose column is NULL reads back without one;
  // keys match without regard to case.
  server->Sql(
      "UPDATE QELCore.authconfig SET proxycred=NULL, ldapConfig="
      "'{\"HOST\":\"h:1\",\"proxyCred\":\"secret\",\"extra\":1}'");
  got = h.GetLdapConfigDB();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->Host, "h:1");
  EXPECT_EQ((*got)->ProxyCred, "");

  // Two rows: one configuration replaced, the credential written into both.
  server->Sql("INSERT INTO QELCore.authconfig (ldapConfig) VALUES ('{\"host\":\"second:1\"}')");
  ASSERT_TRUE(h.GetLdapConfigDB().has_value());
  c.ProxyCred = "cred2";
  ASSERT_EQ(h.UpdateLdapConfigDB(c), nullptr);
  EXPECT_EQ(server->Sql("SELECT COUNT(*), SUM(proxycred='cred2'), SUM(ldapConfig LIKE "
                        "'%ldap.example%') FROM QELCore.authconfig"),
            "2\t2\t1\n");

  // JSON that does not decode.
  server->Sql("DELETE FROM QELCore.authconfig");
  server->Sql(
      "INSERT INTO QELCore.authconfig (ldapConfig) VALUES ('{\"ProxyPassCh\":\"yesterday\"}')");
  got = h.GetLdapConfigDB();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error()->Error().substr(0, 62),
            "ErrInternalError: Failed to unmarshal ldapconfig from database");
  server->Sql("DELETE FROM QELCore.authconfig");
}

TEST(Adb, TlsProfile) {
  const std::string empty_ca = host_root + "/empty-ca.pem";
  WriteFile(empty_ca, "no certificate here\n");
  struct Case {
    const char* name;
    std::string user, password, secure, ca;
    std::string error;  // "" : Init succeeds over TLS
    bool connects;      // whether the server saw a login attempt
  };
  const Case cases[] = {
      {"client certificate", "qelx", "x509pw", "yes", server->Ca(), "", true},
      {"switch Yes is not yes", "qelx", "x509pw", "Yes", server->Ca(), "Error 1045", true},
      {"CA file without certificates", "qelx", "x509pw", "yes", empty_ca,
       "Failed to Append certs from pem", false},
      {"CA file missing", "qelx", "x509pw", "yes", host_root + "/nosuch.pem",
       "open " + host_root + "/nosuch.pem: no such file or directory", false},
      {"server certificate from another CA", "qelx", "x509pw", "yes", server->OtherCa(),
       "Error 2026", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    PlainSettings();
    Put("dbuser", tc.user);
    Put("db_cred", tc.password);
    Put("dbsecure", tc.secure);
    Put("dbclientca", tc.ca);
    const std::string before = server->Sql("SHOW GLOBAL STATUS LIKE 'Connections'");
    platform::Err err = adb::Instance().Init();
    const std::string after = server->Sql("SHOW GLOBAL STATUS LIKE 'Connections'");
    if (tc.error.empty()) {
      ASSERT_EQ(err, nullptr) << err->Error();
      // Both handles carried the profile: the pooled connection runs TLS.
      EXPECT_EQ(server->Sql("SELECT COUNT(*) FROM information_schema.processlist WHERE "
                            "user='qelx'"),
                "1\n");
      EXPECT_EQ(sqldb::RegisteredTLSProfile("custom").value_or(sqldb::TLSProfile{}).ca_file, tc.ca);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Error().substr(0, tc.error.size()), tc.error);
    }
    // Each SHOW opens one connection of its own.
    EXPECT_EQ(std::stoi(after.substr(after.find('\t') + 1)) -
                      std::stoi(before.substr(before.find('\t') + 1)) >
                  1,
              tc.connects);
  }
  PlainSettings();
  ASSERT_EQ(adb::Instance().Init(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new Env);
  return RUN_ALL_TESTS();
}
