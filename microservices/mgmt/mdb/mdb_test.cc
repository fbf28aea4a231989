// The management schema's failures and its seed through the recording back end.

#include "microservices/mgmt/mdb/mdb.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "microservices/common/db/sqldb/testing.h"
#include "shared/platform/os/env.h"
#include "shared/qzk/qzk.h"
#include "tests/fixtures/recorded_db.h"
#include "tests/fixtures/scratch_root.h"

namespace mdb {
namespace {

// Runs Init against the recording back end in place of a real server.
class Recorded : public qeltest::RecordedDb {
 protected:
  void SetUp() override {
    RecordedDb::SetUp();
    // This address form selects the SQL Server dialect, which is why the failure table below
    // builds its expected texts with kMsSql. A test can put another value before it calls Init.
    zk.Put("dburi", "server=sql1;port=1433");
  }
};

// Makes Init fail at one step per row and checks the exact error and how many statements are still
// open. The rows follow Init's order, so the counts show the order as well: moving a preparation
// in Init means moving its row and renumbering those around it.
TEST_F(Recorded, EveryStepsFailure) {
  const std::string D = "ErrInitDBFailed: ";
  // Expected messages take the SQL from StatementText, so rewording a statement does not break
  // them. The search parts in the rows are literal and may need to follow such a change.
  auto text = [](Statement s) { return StatementText(s, sqldb::kMsSql); };
  struct Case {
    const char* op;
    const char* part;
    std::string error;
    int prepared;  // statements prepared and still open when Init returns
  };
  // A row's part only has to single out its statement among those run up to that point. "SELECT
  // volumename FROM volumes WHERE collectionid=?" also begins the query by tier state, but the
  // shorter one is prepared first and takes the failure. "MERGE settings" appears twice, told
  // apart by the operation: failing its preparation leaves 0 statements open, failing its
  // execution leaves 4.
  const Case cases[] = {
      {"open", "mssql", D + "Error opening database QELCore. injected\n, injected", 0},
      {"ping", "", D + "Error opening database [QELCore]. injected\n, injected", 0},
      {"exec", "TABLE collections", "injected", 0},
      {"exec", "TABLE volumes", "injected", 0},
      {"exec", "TABLE settings", "injected", 0},
      {"prepare", "MERGE settings", "injected", 0},
      {"prepare", "SELECT * from settings", "injected", 1},
      {"prepare", "UPDATE settings", "injected", 2},
      {"prepare", "SELECT name,value", "injected", 3},
      {"stmt.exec", "MERGE settings", "injected", 4},
      {"prepare", "INSERT INTO collections", "injected", 4},
      {"prepare", "WHERE collectionname=?", "injected", 5},
      {"prepare", "SELECT collectionname,collectionid FROM collections WHERE collectionid=?",
       "injected", 6},
      {"prepare", "DELETE FROM collections", "injected", 7},
      {"prepare", "UPDATE volumes SET collectionid",
       D + "Error preparing statement for updating volumes to collection table, query: " +
           text(updateVolSt) + ", injected",
       8},
      {"prepare", "SELECT * FROM volumes WHERE volumename=?",
       D + "Error preparing statement for querying volume from collection table, query: " +
           text(findVolumeByVolumeNameSt) + ", injected",
       9},
      {"prepare", "volumename IN (?)",
       D + "Error preparing statement for querying volumes from collection table, query: " +
           text(findVolumeByVolumeNamesSt) + ", injected",
       10},
      {"prepare", "SELECT volumename FROM volumes WHERE collectionid=?",
       D +
           "Error preparing statement for selecting volumes from collection table for collection "
           "id, query: " +
           text(selectVolumeByCollectionIDSt) + ", injected",
       11},
      {"prepare", "AND tierstate=?",
       D +
           "Error preparing statement for selecting volumes from collection table for collection "
           "id, query: " +
           text(getVolumeByTypes) + ", injected",
       12},
      {"prepare", "SET tierstate",
       D + "Error preparing statement for updating volume with tier state, query: " +
           text(updateVolumeWithTierStateSt) + ", injected",
       13},
      {"prepare", "SELECT collectionid,collectionname",
       D + "Error preparing statement for getting collection details, query: " +
           text(getCollectionByCollectionIDSt) + ", injected",
       14},
      {"prepare", "policy_tiers_view",
       D + "Error preparing statement for getting collection tier details " +
           text(selectTiersByCollectionId) + ", injected",
       15},
      {"prepare", "SET policyid", "injected", 16},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.op) + " " + tc.part);
    // Installed before Init, so that the pool is opened through this row's own recorder and the
    // counts start fresh.
    auto rec = sqldb::InstallRecorder();
    rec->Fail(tc.op, tc.part, platform::NewError("injected"), 1);
    // The process-wide handle is shared by the rows, so this also shows that Init works again
    // after a failed Init and a ShutDown.
    SqlDb& db = Instance();
    platform::Err err = db.Init("QELCore");
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), tc.error);
    // Init does not clean up the statements it had prepared. They stay open here and are closed by
    // the ShutDown that follows.
    EXPECT_EQ(rec->OpenStatements(), tc.prepared);
    db.ShutDown();
    EXPECT_EQ(rec->OpenStatements(), 0);
    EXPECT_EQ(rec->OpenConnections(), 0);
  }
}

// Runs a complete Init once per dialect and checks the two texts that differ, the seed's
// arguments, the order of preparation and the final clean-up.
TEST_F(Recorded, SeedAndStatementsByDialect) {
  struct Case {
    const char* uri;
    const char* seed;
    const char* tiers;
  };
  const Case cases[] = {
      {"server=sql1;port=1433",
       "MERGE settings AS Target USING ( VALUES (?,?)) AS Source(name,value) ON Target.name = "
       "Source.name WHEN MATCHED THEN UPDATE SET Target.value = Source.value WHEN NOT MATCHED THEN "
       "INSERT (name, value) VALUES (name, value);",
       "SELECT id, agentname, CONCAT(agentname, '\\\\', primaryvolume) AS PV, secondaryvolume, "
       "cloudaccountname, bucketname, encryption, active, policyname, schedule, shadowvolume FROM "
       "policy_tiers_view WHERE CONCAT(agentname, '\\\\', primaryvolume) IN ( SELECT volumename "
       "FROM volumes WHERE collectionid = ? )"},
      {"db1:3306", "INSERT IGNORE INTO settings (name,value) VALUES(?,?)",
       "SELECT id, agentname, CONCAT(agentname, '\\\\', primaryvolume) AS PV, secondaryvolume, "
       "cloudaccountname, bucketname, encryption, active, policyname, schedule, shadowvolume  "
       "FROM policy_tiers_view HAVING pv IN ( SELECT volumename FROM volumes WHERE collectionid = "
       "? )"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.uri);
    // Replaces the address from SetUp: the first row gives SQL Server texts, the second MySQL
    // ones.
    zk.Put("dburi", tc.uri);
    auto rec = sqldb::InstallRecorder();
    SqlDb& db = Instance();
    ASSERT_EQ(db.Init("QELCore"), nullptr);
    EXPECT_EQ(rec->OpenStatements(), kStatementCount);
    std::vector<std::string> prepared;
    for (const auto& call : rec->Calls()) {
      // The seed is the only statement Init executes, so whatever was recorded under this
      // operation must match it.
      if (call.op == "stmt.exec") {
        EXPECT_EQ(call.text, tc.seed);
        EXPECT_EQ(call.args, (sqldb::Args{"stubsuffix", "_CBV"}));
      }
      if (call.op == "prepare") prepared.push_back(call.text);
    }
    // Checked with ASSERT because the fixed indexes below would run past the end of a shorter
    // list.
    ASSERT_EQ(prepared.size(), 17u);
    EXPECT_EQ(prepared[0], tc.seed);
    EXPECT_EQ(prepared.back(), "UPDATE collections SET policyid=? WHERE collectionid=?");
    // Index 15 is the sixteenth preparation: four settings statements, four for collections, and
    // the tiers query last in the following eight. The policy update comes after it.
    EXPECT_EQ(prepared[15], tc.tiers);
    // No database is created: the one handle names "QELCore".
    EXPECT_EQ(rec->Texts("exec").size(), 3u);
    // Closing twice must leave the counts at zero and not fail.
    db.ShutDown();
    db.ShutDown();
    EXPECT_EQ(rec->OpenStatements(), 0);
    EXPECT_EQ(rec->OpenConnections(), 0);
  }
  // A handle on which Init never ran has nothing to close.
  SqlDb never;
  never.ShutDown();
}

}  // namespace
}  // namespace mdb
