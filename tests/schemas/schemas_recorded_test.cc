// The MS SQL Server texts of the schema route's sequence (data-service schema, management schema,
// master policy, both closed), every call in execution order, through the recording back end.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "microservices/common/db/sqldb/stored_creds.h"
#include "microservices/common/db/sqldb/testing.h"
#include "microservices/common/db/vxtsql/vxtsql.h"
#include "microservices/mgmt/mdb/mdb.h"
#include "shared/platform/env.h"
#include "shared/qzk/fake_conn.h"
#include "shared/qzk/qzk.h"
#include "shared/qzk/testing.h"

namespace {

struct ScratchRoot {
  std::string dir;
  ScratchRoot() {
    char tmpl[] = "/tmp/schemas-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("QEL_HOST_ROOT", dir.c_str(), 1);
  }
  ~ScratchRoot() { std::filesystem::remove_all(dir); }
};
const ScratchRoot kScratch;

const std::string C = "/kandorwell/qel/config/";

std::string SourceDir() {
  const char* src = std::getenv("QEL_SOURCE_DIR");
  return src ? src : ".";
}

TEST(SchemasRecorded, MsSqlSequenceInOrder) {
  std::filesystem::create_directories(kScratch.dir + "/etc/opt/velmor/qel");
  std::ofstream(kScratch.dir + "/etc/opt/velmor/qel/zkdigest.config") << "password=Secret12\n";
  platform::SetEnv("ZK_URI", "zk1:2281");
  auto store = std::make_shared<qzk::FakeStore>();
  qzk::SetConnectorForTest(
      [store](const std::vector<std::string>&,
              std::chrono::milliseconds) -> platform::Result<std::shared_ptr<qzk::Conn>> {
        return std::shared_ptr<qzk::Conn>(std::make_shared<qzk::FakeConn>(store));
      });
  sqldb::stored_creds::SetSourceForTest(
      {[] { return false; },
       [](std::string_view) -> platform::Result<std::string> { return std::string("pw"); }});
  store->Put(C + "dburi", "server=sql1;port=1433");
  store->Put(C + "dbuser", "sa");
  store->Put(C + "dbsecure", "no");
  auto rec = sqldb::InstallRecorder();
  // A new database: the file journal has its key on chunkid, and no master policy yet.
  rec->Reply("KEY_COLUMN_USAGE", sqldb::Rows({"c"}, {{1}}));
  rec->Reply("FROM policy_policies WHERE name = ?", sqldb::Rows({"c"}, {{0}}));

  {
    auto lock = vxtsql::LockSchemaSequence();
    ASSERT_EQ(vxtsql::Instance().Init(), nullptr);
    ASSERT_EQ(mdb::Instance().Init("QELCore"), nullptr);
    ASSERT_EQ(vxtsql::Instance().InitGlobalFilesPolicy(), nullptr);
    vxtsql::Instance().Fini();
    mdb::Instance().ShutDown();
  }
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
  const std::string golden = SourceDir() + "/tests/schemas/mssql_golden.txt";
  if (const char* out = std::getenv("QEL_WRITE_GOLDEN")) std::ofstream(out) << got;
  std::ifstream in(golden);
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());

  sqldb::RemoveRecorder();
  qzk::Reset();
  qzk::SetConnectorForTest(nullptr);
  sqldb::stored_creds::SetSourceForTest({});
}

}  // namespace
