// The MS SQL Server texts of the schema route's operation (data-service schema, management
// schema, master policy, both closed), every call in execution order, through the recording back
// end.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "config/common/keys_db.h"
#include "microservices/common/crypt/crypt.h"
#include "microservices/common/db/sqldb/testing.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "tests/fixtures/fake_store.h"
#include "tests/fixtures/files.h"
#include "tests/fixtures/scratch_root.h"
#include "tests/fixtures/shell.h"

namespace {

TEST(SchemasRecorded, MsSqlSequenceInOrder) {
  qeltest::ScopedFakeStore zk;
  // The key pair and the product key of a configured installation.
  const std::string certs = platform::HostPath(platform::kKeyPairDir);
  std::filesystem::create_directories(certs);
  std::filesystem::create_directories(qeltest::kScratchRoot.dir + "/creds");
  qcrypt::SetQELKeysPath(qeltest::kScratchRoot.dir + "/creds");
  ASSERT_EQ(qcrypt::GenerateAndWriteKeyPair(certs), nullptr);
  ASSERT_EQ(qcrypt::InitKeys(certs), nullptr);
  ASSERT_EQ(qcrypt::GenerateQELKey(), nullptr);
  sqldb::UseStoredCreds(
      {[] { return false; },
       [](std::string_view) -> platform::Result<std::string> { return std::string("pw"); }});
  zk.Put("dburi", "server=sql1;port=1433");
  zk.Put("dbuser", "sa");
  zk.Put("dbsecure", "no");
  auto rec = sqldb::InstallRecorder();
  // A new database: the file journal has its key on chunkid, and no master policy yet.
  rec->Reply("KEY_COLUMN_USAGE", sqldb::Rows({"c"}, {{1}}));
  rec->Reply("FROM policy_policies WHERE name = ?", sqldb::Rows({"c"}, {{0}}));

  ASSERT_EQ(common::InitializeKeysAndDB(common::ZkURI{"zk1:2281"}), nullptr);
  EXPECT_EQ(rec->OpenStatements(), 0);
  EXPECT_EQ(rec->OpenConnections(), 0);

  // One line per call: the handle (1 server level, 2 data-service pool, 3 management pool), the
  // call, its text and its arguments.
  std::string got;
  for (const auto& call : rec->Calls()) {
    if (call.op == "connect" || call.op == "disconnect" || call.op == "ping") continue;
    got += std::to_string(call.db) + " " + call.op + " " + call.text;
    for (const auto& a : call.args) {
      got +=
          " | " + (a.kind() == sqldb::Value::Kind::kInt ? std::to_string(a.int_value()) : a.text());
    }
    got += "\n";
  }
  const std::string golden = qeltest::SourceDir() + "/tests/schemas/mssql_golden.txt";
  if (const char* out = std::getenv("QEL_WRITE_GOLDEN")) std::ofstream(out) << got;
  EXPECT_EQ(got, qeltest::ReadFile(golden));

  sqldb::RemoveRecorder();
  sqldb::UseStoredCreds({});
}

}  // namespace
