// The MS SQL Server statements of the authentication database, and its failure paths, over the
// recording back end (no MS SQL Server exists here).

#include "microservices/auth/adb/adb.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "microservices/common/db/sqldb/testing.h"
#include "shared/platform/os/env.h"
#include "shared/qzk/qzk.h"
#include "tests/fixtures/recorded_db.h"
#include "tests/fixtures/scratch_root.h"

namespace adb {
namespace {

class AdbRecorded : public qeltest::RecordedDb {
 protected:
  void SetUp() override {
    RecordedDb::SetUp();
    zk.Put("dburi", "server=sql1;port=1433");
    zk.Put("dbsecure", "yes");
    zk.Put("dbclientca", "/nosuch/ca.pem");  // never read for MS SQL Server
    rec = sqldb::InstallRecorder();
  }

  std::shared_ptr<sqldb::Recorder> rec;
};

TEST_F(AdbRecorded, MsSqlStatements) {
  SqlDb h;
  ASSERT_EQ(h.Init(), nullptr);
  EXPECT_EQ(h.dbType(), sqldb::kMsSql);
  rec->Reply("select ldapConfig from authconfig", sqldb::Rows({"ldapConfig"}, {{"{}"}}), 1);
  LDAPConfig c;
  c.ProxyCred = "blob";
  ASSERT_EQ(h.UpdateLdapConfigDB(c), nullptr);
  ASSERT_EQ(h.UpdateLdapConfigDB(LDAPConfig{}), nullptr);  // no row now: insert, no credential
  ASSERT_EQ(h.InsertRole("A", "CN=A", "user", "rootadmin"), nullptr);
  h.ListRoles();
  ASSERT_TRUE(h.GetLdapConfigDB().has_value());
  EXPECT_EQ(rec->Texts(),
            (std::vector<std::string>{
                "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'QELCore') BEGIN CREATE "
                "DATABASE [QELCore] END",
                "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='authjwt' AND xtype='U') "
                "BEGIN CREATE TABLE authjwt (jti VARCHAR(36) NOT NULL, refiat BIGINT, authiat "
                "BIGINT, refeat BIGINT, tokentype BIGINT, PRIMARY KEY (jti)) END",
                "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='authconfig' AND xtype='U') "
                "BEGIN CREATE TABLE authconfig (ldapConfig VARCHAR(4096) NOT NULL, proxycred "
                "VARBINARY(512), modifytime DATETIME NOT NULL DEFAULT GETDATE()) END",
                "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='authroles' AND xtype='U') "
                "BEGIN CREATE TABLE authroles (adminName VARCHAR(128) NOT NULL, adminDN "
                "VARCHAR(256) NOT NULL, role VARCHAR(32) NOT NULL, objectType VARCHAR(10) NOT "
                "NULL, PRIMARY KEY (adminName)) END",
                "select ldapConfig from authconfig",
                "UPDATE TOP(1) authconfig SET ldapconfig=?, modifytime=GETDATE()",
                "UPDATE authconfig SET proxycred=?, modifytime=GETDATE()",
                "select ldapConfig from authconfig",
                "insert into authconfig (ldapconfig, modifytime) values(?, GETDATE())",
                "INSERT INTO authroles (adminName, adminDN, role, objecttype) VALUES(?, ?, ?, ?)",
                "select * from authroles",
                "select ldapConfig, proxycred from authconfig",
            }));
  // The server-level handle and the pool: each named its database or none, encrypted with the
  // settings' CA, and no MySQL profile.
  std::vector<sqldb::ConnConfig> opens;
  for (const auto& call : rec->Calls()) {
    if (call.op == "open") opens.push_back(call.config);
  }
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].database, "");
  EXPECT_EQ(opens[1].database, "QELCore");
  for (const auto& o : opens) {
    EXPECT_EQ(o.host, "sql1");
    EXPECT_EQ(o.port, "1433");
    EXPECT_TRUE(o.encrypt);
    EXPECT_EQ(o.ca_file, "/nosuch/ca.pem");
    EXPECT_FALSE(o.tls.has_value());
  }
  EXPECT_EQ(rec->OpenConnections(), 1);  // the server-level handle is closed
}

TEST_F(AdbRecorded, FailedDatabaseCreationKeepsThePoolOfTheLastInit) {
  SqlDb h;
  ASSERT_EQ(h.Init(), nullptr);
  rec->Fail("exec", "CREATE DATABASE", platform::NewError("refused"), 1);
  ::testing::internal::CaptureStdout();
  platform::Err err = h.Init();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "refused");  // the driver's error, unchanged
  EXPECT_NE(out.find("Unable to create Database QELCore, refused"), std::string::npos) << out;
  // The new server-level handle is closed; the pool of the first Init still serves.
  EXPECT_EQ(rec->OpenConnections(), 1);
  EXPECT_EQ(h.ListRoles().second, nullptr);
}

TEST_F(AdbRecorded, FailuresAndTheirCodes) {
  SqlDb h;
  // Before any Init there is no pool: each operation fails as its statement would.
  EXPECT_EQ(h.InsertRole("a", "b", "user", "readadmin")->Error(),
            "ErrInternalError: Add role failed, sql: database is closed");
  EXPECT_EQ(h.ListRoles().second->Error(),
            "ErrInternalError: Failed to list Roles, sql: database is closed");
  EXPECT_EQ(h.GetLdapConfigDB().error()->Error(),
            "ErrInternalError: failed to read ldapconfig from database, sql: database is closed");
  EXPECT_EQ(h.UpdateLdapConfigDB({})->Error(),
            "ErrInternalError: Failed to set LdapConfig database, sql: database is closed");

  // A failed table creation closes the new pool.
  rec->Fail("exec", "CREATE TABLE authroles", platform::NewError("refused"), 1);
  EXPECT_EQ(h.Init()->Error(), "refused");
  EXPECT_EQ(rec->OpenConnections(), 0);
  EXPECT_EQ(h.ListRoles().second->Error(),
            "ErrInternalError: Failed to list Roles, sql: database is closed");

  ASSERT_EQ(h.Init(), nullptr);
  // On MS SQL Server a duplicate key is not told apart.
  rec->Fail("exec", "INSERT INTO authroles",
            std::make_shared<sqldb::DriverError>("mssql: Violation of PRIMARY KEY", 2627, "23000"),
            1);
  EXPECT_EQ(h.InsertRole("a", "b", "user", "readadmin")->Error(),
            "ErrInternalError: Add role failed, mssql: Violation of PRIMARY KEY");
  // A row that cannot be read ends the list, with the rows read before it.
  rec->Reply("select * from authroles",
             sqldb::Rows({"adminName", "adminDN", "role", "objectType"},
                         {{"a", "cn=a", "readadmin", "user"}, {"b", sqldb::Value(), "x", "y"}}),
             1);
  auto [roles, err] = h.ListRoles();
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(err->Error(),
            "ErrDBAccessFailed: Failed to list roles, error encountered while scanning for roles "
            "from DB, sql: Scan error on column index 1, name \"adminDN\": converting NULL to "
            "string is unsupported");
  // A failed credential write keeps the configuration written before it.
  rec->Fail("exec", "SET proxycred", platform::NewError("too long"), 1);
  LDAPConfig c;
  c.ProxyCred = "x";
  EXPECT_EQ(h.UpdateLdapConfigDB(c)->Error(),
            "ErrInternalError: Failed to set LdapConfig database, too long");
  EXPECT_EQ(rec->Texts("exec").back(), "UPDATE authconfig SET proxycred=?, modifytime=GETDATE()");
}

}  // namespace
}  // namespace adb
