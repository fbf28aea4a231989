// The authentication database against a real MariaDB with TLS (one server for the program),
// settings from the in-memory coordination store, checked with the mariadb client.

#include "microservices/auth/adb/adb.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "microservices/common/db/sqldb/settings.h"
#include "microservices/common/db/sqldb/stored_creds.h"
#include "shared/platform/env.h"
#include "shared/qzk/fake_conn.h"
#include "shared/qzk/qzk.h"
#include "shared/qzk/testing.h"
#include "shared/vxterr/error.h"
#include "tests/fixtures/mariadb_fixture.h"

namespace {

dbtest::MariaDb* server = nullptr;
std::string host_root;
const std::string C = "/kandorwell/qel/config/";
std::shared_ptr<qzk::FakeStore> store;

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
}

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
    WriteFile(host_root + "/etc/opt/velmor/qel/zkdigest.config", "password=Secret12\n");
    platform::SetEnv("ZK_URI", "zk1:2281");
    store = std::make_shared<qzk::FakeStore>();
    qzk::SetConnectorForTest(
        [](const std::vector<std::string>&,
           std::chrono::milliseconds) -> platform::Result<std::shared_ptr<qzk::Conn>> {
          return std::shared_ptr<qzk::Conn>(std::make_shared<qzk::FakeConn>(store));
        });
    // The stored password as the key material would give it back.
    sqldb::stored_creds::SetSourceForTest({[] { return false; },
                                           [](std::string_view) -> platform::Result<std::string> {
                                             return qzk::GetConfigParam("db_cred");
                                           }});
  }
  void TearDown() override {
    qzk::Reset();
    qzk::SetConnectorForTest(nullptr);
    sqldb::stored_creds::SetSourceForTest({});
    server = nullptr;
    db_.reset();
  }

 private:
  std::unique_ptr<dbtest::MariaDb> db_;
};

void Put(const std::string& param, const std::string& value) { store->Put(C + param, value); }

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

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/qel-adb-root-XXXXXX";
  host_root = ::mkdtemp(tmpl);
  ::setenv("QEL_HOST_ROOT", host_root.c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new Env);
  int rc = RUN_ALL_TESTS();
  std::filesystem::remove_all(host_root);
  return rc;
}
