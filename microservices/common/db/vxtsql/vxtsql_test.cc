// The failure of every statement of the data-service schema, through the recording back end:
// the error each step returns, and that Fini leaves no statement or connection behind.

#include "microservices/common/db/vxtsql/vxtsql.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "microservices/common/db/sqldb/testing.h"
#include "microservices/common/db/vxtsql/queries.h"
#include "shared/platform/os/env.h"
#include "shared/qzk/qzk.h"
#include "tests/fixtures/recorded_db.h"
#include "tests/fixtures/scratch_root.h"

namespace vxtsql {
namespace {

// TlsSettings writes its certificate file under this directory.
const std::string& kRoot = qeltest::kScratchRoot.dir;

using Recorded = qeltest::RecordedDb;

// The form of the URI selects the dialect: the key=value form leads to the SQL Server texts, the
// host:port form below to the MySQL ones.
constexpr char kMsSqlUri[] = "server=sql1;port=1433";
constexpr char kMySqlUri[] = "db1:3306";

// Each case makes one database call fail, runs Init and compares the error it returns. The cases
// share the process's single instance, so each one relies on the Fini that ended the case before
// it.
TEST_F(Recorded, EveryStepsFailure) {
  // A wrapped error reads D, the step's own text, then I: "ErrInitDBFailed: Error creating agents
  // table, injected". Steps that pass the driver's error through give just "injected".
  const std::string I = ", injected";
  const std::string D = "ErrInitDBFailed: ";
  // Makes a one-column result; {{1}} is a single row holding 1, and {{"fk_old"}} a single row
  // holding that key name.
  auto row = [](std::vector<std::vector<sqldb::Value>> rows) {
    return sqldb::Rows({"c"}, std::move(rows));
  };
  struct Case {
    const char* uri;
    // Uses the recorder's names: "exec", "query" and "prepare" for calls on the handle, "ping" for
    // the connection check.
    const char* op;     // the call that fails
    // The failure rule fires once, at the first match, so a part that also occurs in an earlier
    // call would fail the wrong step. An empty part matches any text, which suits ping.
    const char* part;   // a part of its text that no earlier call of that kind has
    // Compared in full, so a change to a step's wording or to a quoted statement shows up here.
    std::string error;  // Init's error; "" when the step goes on
    // A reply the case needs (an existing cascading key), by text part.
    const char* reply_part = nullptr;
    // Rows returned for reply_part, one inner vector per row; left unused when reply_part is null.
    std::vector<std::vector<sqldb::Value>> reply = {};
  };
  // Some steps quote the statement that failed to prepare, so the expected text is taken from
  // SlotText rather than written out again.
  const std::string cloud_delete = SlotText(kCloudAccountDelete, sqldb::kMsSql);
  // The cases follow the order in which Init works: connection first, steps 1 to 7 from the engine
  // group, then 8 to 11 from the core group. MySQL appears where a statement or check belongs to
  // that dialect, such as DROP FOREIGN KEY or MODIFY.
  const Case cases[] = {
      // The connection steps: the driver's error as it is.
      {kMsSqlUri, "exec", "CREATE DATABASE", "injected"},
      {kMsSqlUri, "ping", "", "injected"},
      // Step 1
      {kMsSqlUri, "exec", "CREATE TABLE policy_cloudaccounts",
       D + "Error creating cloud accounts table" + I},
      {kMsSqlUri, "exec", "ALTER TABLE policy_cloudaccounts ADD projectId",
       D + "Error altering cloud accounts table" + I},
      {kMsSqlUri, "exec", "DROP TRIGGER cloudaccounts_modifytime_trigger",
       D + "Error creating cloud accounts triggers" + I},
      {kMsSqlUri, "exec", "CREATE TRIGGER cloudaccounts_modifytime_trigger",
       D + "Error creating cloud accounts triggers" + I},
      {kMsSqlUri, "prepare", "DELETE FROM policy_cloudaccounts",
       D + "Error preparing statement for deleting from cloud account table by ID, query: " +
           cloud_delete + I},
      // Step 2
      {kMsSqlUri, "exec", "CREATE TABLE policy_agents", D + "Error creating agents table" + I},
      {kMsSqlUri, "exec", "ALTER TABLE policy_agents",
       D + "Error altering policy_agents table" + I},
      {kMsSqlUri, "exec", "CREATE TRIGGER agents_", D + "Error creating policy agent triggers" + I},
      {kMsSqlUri, "prepare", "INSERT INTO policy_agents",
       D + "Error preparing statement for inserting to agents table, query: " +
           SlotText(kAgentInsert, sqldb::kMsSql) + I},
      {kMsSqlUri, "prepare", "DELETE FROM policy_agents",
       D + "Error preparing statement for deleting from agents table, query: " +
           SlotText(kAgentDelete, sqldb::kMsSql) + I},
      // Step 3: the trigger's failure is not reported.
      {kMsSqlUri, "exec", "CREATE TABLE policy_policies", D + "Error creating policies table" + I},
      {kMsSqlUri, "exec", "ALTER TABLE policy_policies ADD masterid",
       D + "Error altering policies table" + I},
      {kMsSqlUri, "exec", "DROP TRIGGER policies_modifytime_trigger", ""},
      {kMsSqlUri, "prepare", "INSERT INTO policy_policies",
       D + "Error preparing statement for inserting to policy table, query: " +
           SlotText(kPolicyInsert, sqldb::kMsSql) + I},
      {kMsSqlUri, "prepare", "SET STATUS = 3",
       D + "Error preparing statement for deleting from policy table by ID, query: " +
           SlotText(kPolicyDeleteByID, sqldb::kMsSql) + I},
      {kMsSqlUri, "prepare", "UPDATE policy_policies SET name",
       D + "Error preparing statement for updating to policy table by ID, query: " +
           SlotText(kPolicyUpdate, sqldb::kMsSql) + I},
      // Step 4
      {kMsSqlUri, "exec", "CREATE TABLE policy_tiers", D + "Error creating tier table" + I},
      {kMsSqlUri, "exec", "ALTER TABLE policy_tiers", D + "Error altering tier table" + I},
      {kMsSqlUri, "exec", "CREATE TRIGGER policytier_modifytime_trigger", ""},
      {kMsSqlUri, "exec", "DROP VIEW policy_tiers_view", D + "Error creating tiers view table" + I},
      {kMsSqlUri, "exec", "CREATE VIEW policy_tiers_view",
       D + "Error creating tiers view table" + I},
      {kMsSqlUri, "prepare", "DELETE FROM policy_tiers",
       D + "Error preparing statement for deleting from cloud tier table by ID, query: " +
           SlotText(kTierDelete, sqldb::kMsSql) + I},
      // Step 5
      {kMsSqlUri, "exec", "CREATE TABLE policy_runhistory",
       D + "Error creating run-history table" + I},
      {kMsSqlUri, "exec", "ALTER TABLE policy_runhistory ADD estimatedspace",
       D + "Error altering run-history table" + I},
      {kMySqlUri, "query", "COLUMN_NAME = 'policyid'", D + "Error altering run-history table" + I},
      {kMySqlUri, "exec", "ALTER TABLE policy_runhistory",
       D + "Error altering run-history table" + I},
      {kMsSqlUri, "exec", "DROP VIEW policy_runinfo_latest",
       D + "Error creating view for run information for latest" + I},
      {kMsSqlUri, "prepare", "INSERT INTO policy_runhistory",
       D + "Error preparing statement for inserting to run-history table" + I},
      {kMsSqlUri, "prepare", "FROM policy_runhistory WHERE id = ?",
       D + "Error preparing statement for query by ID run-history table" + I},
      {kMsSqlUri, "prepare", "'running'",
       D + "Error preparing statement for query by tier(running) from run-history table" + I},
      {kMsSqlUri, "prepare", "'stopped'",
       D + "Error preparing statement for query by tier(stopped) from run-history table" + I},
      {kMsSqlUri, "prepare", "UPDATE policy_runhistory",
       D +
           "Error preparing statement for updating status for all running jobs in run-history "
           "table" +
           I},
      // Step 6: the driver's error as it is.
      {kMsSqlUri, "exec", "CREATE TABLE core_encrypt_journal", "injected"},
      {kMsSqlUri, "exec", "CREATE TABLE encrypt_pool", "injected"},
      {kMsSqlUri, "exec", "CREATE TABLE encrypt_policy", "injected"},
      {kMsSqlUri, "prepare", "INSERT INTO core_encrypt_journal", "injected"},
      {kMsSqlUri, "prepare", "SELECT encryptKey", "injected"},
      {kMsSqlUri, "prepare", "SELECT COUNT(*) FROM core_encrypt_journal", "injected"},
      {kMsSqlUri, "prepare", "INSERT INTO encrypt_policy", "injected"},
      {kMsSqlUri, "prepare", "UPDATE TOP(1) encrypt_policy", "injected"},
      {kMsSqlUri, "prepare", "SELECT encryptPol", "injected"},
      // Step 7
      {kMsSqlUri, "exec", "CREATE TABLE integrity_runhistory",
       D + "Error creating qelintegrity run-history table" + I},
      {kMsSqlUri, "prepare", "INSERT INTO integrity_runhistory",
       D + "Error preparing statement for inserting to run-history table" + I},
      {kMsSqlUri, "prepare", "endtime = ?",
       D +
           "Error preparing statement for updating status for all running jobs in run-history "
           "table" +
           I},
      {kMsSqlUri, "prepare", "SET lastupdatedtime = ? WHERE",
       D +
           "Error preparing statement for updating status for all running jobs in run-history "
           "table" +
           I},
      // Step 8
      {kMsSqlUri, "exec", "CREATE TABLE core_object_journal", D + "Init Object journal failed" + I},
      {kMySqlUri, "exec", "MODIFY usecount", D + "Alter Object journal failed" + I},
      {kMsSqlUri, "exec", "CREATE INDEX ie_object", D + "Init Object journal failed" + I},
      {kMsSqlUri, "prepare", "SELECT target,bucket",
       D + "Prepared statement for querying from object journal failed" + I},
      // Step 9: the trigger's failure is not reported.
      {kMsSqlUri, "exec", "CREATE TABLE core_chunk_journal",
       D + "Error preparing statement for inserting to chunk table, query: " +
           getCreateChunkJournalQuery(sqldb::kMsSql) + I},
      {kMsSqlUri, "exec", "CREATE TRIGGER chunkjournal_time_trigger", ""},
      {kMsSqlUri, "prepare", "core_object_journal.usecount, core_object_journal.size",
       D + " Prepared statement for querying from chunk and object journal failed, injected" + I},
      {kMsSqlUri, "prepare", "DATEADD(second",
       D + " Prepared statement for querying from chunk and object journal failed, injected" + I},
      // Step 10: mostly the driver's error as it is; the rename goes on.
      {kMsSqlUri, "exec", "CREATE TABLE core_file_journal", "injected"},
      {kMsSqlUri, "query", "DELETE_RULE ='CASCADE'", "injected"},
      {kMsSqlUri,
       "exec",
       "DROP CONSTRAINT core_file_journal_cascade",
       "injected",
       "DELETE_RULE ='CASCADE'",
       {{"core_file_journal_cascade"}}},
      {kMySqlUri,
       "exec",
       "DROP FOREIGN KEY fk_old",
       "injected",
       "DELETE_RULE ='CASCADE'",
       {{"fk_old"}}},
      {kMsSqlUri,
       "exec",
       "ADD FOREIGN KEY (chunkid)",
       "injected",
       "DELETE_RULE ='CASCADE'",
       {{"fk_old"}}},
      {kMsSqlUri, "query", "KEY_COLUMN_USAGE", "injected"},
      {kMySqlUri, "exec", "ADD FOREIGN KEY (chunkid)", "injected", "KEY_COLUMN_USAGE", {{0}}},
      {kMsSqlUri, "exec", "sp_rename", ""},
      {kMsSqlUri, "exec", "CREATE INDEX if_file", D + "Init File journal failed" + I},
      {kMsSqlUri, "exec", "CREATE TABLE file_status_monitor", "injected"},
      {kMsSqlUri, "prepare", "SELECT chunkid, chunkoffset", "injected"},
      {kMsSqlUri, "prepare", "convert(varchar",
       D + " Prepared statement for querying from file journal failed, injected" + I},
      // Step 11: the trigger's failure is not reported.
      {kMsSqlUri, "exec", "CREATE TABLE core_metadata_journal",
       D + "Init Metadata journal failed" + I},
      {kMsSqlUri, "exec", "ALTER TABLE core_metadata_journal",
       D + "Error altering core_metadata_journal" + I},
      {kMsSqlUri, "exec", "CREATE TRIGGER metajournal_time_trigger", ""},
      {kMsSqlUri, "prepare", "INSERT INTO core_metadata_journal",
       D + "Prepared statement for inserting into metadata journal failed" + I},
      {kMsSqlUri, "prepare", "SELECT source, parentid",
       D + "Prepared statement for querying from metadata journal failed" + I},
      {kMsSqlUri, "prepare", "UPDATE core_metadata_journal",
       D + "Prepared statement for updating into metadata journal failed" + I},
      {kMsSqlUri, "prepare", "SELECT name FROM core_metadata_journal",
       D + "Prepared statement for checking fileid from metadata journal failed" + I},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.uri) + " " + tc.op + " " + tc.part);
    // Stored before Init, which takes its connection target from the configuration.
    zk.Put("dburi", tc.uri);
    // Installed before Init so that the handles opened below belong to the recorder, which can
    // then count what is left open.
    auto rec = sqldb::InstallRecorder();
    // The earliest matching rule answers.
    rec->Fail(tc.op, tc.part, platform::NewError("injected"), 1);
    // Placed ahead of the general replies so that it wins for its one use. In the MySQL case that
    // adds the chunkid key, {{0}} answers the KEY_COLUMN_USAGE query before the {{1}} below can,
    // and the ADD FOREIGN KEY statement is reached.
    if (tc.reply_part) rec->Reply(tc.reply_part, row(tc.reply), 1);
    // The usual answer for a key that is already there, so cases about other steps do not go
    // through adding it.
    rec->Reply("KEY_COLUMN_USAGE", row({{1}}));
    rec->Reply("COLUMN_NAME = 'policyid'", row({{1}}));
    SqlDB& db = Instance();
    platform::Err err = db.Init();
    if (tc.error.empty()) {
      // The message is evaluated only when the comparison fails, so err is not dereferenced while
      // it is null.
      EXPECT_EQ(err, nullptr) << err->Error();
      // A tolerated failure must not cut the run short: all 30 slots filled shows that the later
      // steps ran as well.
      EXPECT_EQ(db.OpenSlots(), kSlotCount);
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences err. It ends the whole test,
      // so the remaining cases do not run.
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Error(), tc.error);
    }
    // Every call the rule was meant for was made.
    bool made = false;
    // Looks for the call by the same operation and text part as the failure rule. Without this, a
    // misspelt part in a case that expects no error would pass unnoticed: nothing would fail, Init
    // would succeed and the slots would be full.
    for (const auto& call : rec->Calls()) {
      made = made || (call.op == tc.op && call.text.find(tc.part) != std::string::npos);
    }
    EXPECT_TRUE(made);
    // Runs after failed and successful Inits alike. A failed Init has closed its handle but may
    // leave filled slots, and this call has to clear them.
    db.Fini();
    EXPECT_EQ(db.OpenSlots(), 0);
    EXPECT_EQ(rec->OpenStatements(), 0);
    // Covers every connection Init opened, including the one used to create the database, not just
    // the pooled handle.
    EXPECT_EQ(rec->OpenConnections(), 0);
  }
}

// Guards the order inside Init: the old statements and the old handle are closed before the new
// handle takes their place.
TEST_F(Recorded, SecondInitLeavesNoStatementOnTheReplacedHandle) {
  zk.Put("dburi", kMsSqlUri);
  auto rec = sqldb::InstallRecorder();
  rec->Reply("KEY_COLUMN_USAGE", sqldb::Rows({"c"}, {{1}}));
  SqlDB& db = Instance();
  ASSERT_EQ(db.Init(), nullptr);
  // Counts statements on the recorder's side, 30 after one full Init, where OpenSlots would count
  // only what the instance still holds.
  EXPECT_EQ(rec->OpenStatements(), kSlotCount);
  // A later Init without Fini in between: the first handle goes with all its statements.
  ASSERT_EQ(db.Init(), nullptr);
  // Still 30 and not 60: the first handle's statements were closed, not merely overwritten in
  // their slots.
  EXPECT_EQ(rec->OpenStatements(), kSlotCount);
  EXPECT_EQ(rec->OpenConnections(), 1);
  db.Fini();
  EXPECT_EQ(rec->OpenStatements(), 0);
  EXPECT_EQ(rec->OpenConnections(), 0);
  db.Fini();  // again: nothing left to close
}

// Drives InitGlobalFilesPolicy through its outcomes in turn: no handle, row present, row missing,
// insert refused, and statement closed after Fini.
TEST_F(Recorded, MasterPolicyOnlyWhenMissing) {
  zk.Put("dburi", kMsSqlUri);
  auto rec = sqldb::InstallRecorder();
  rec->Reply("KEY_COLUMN_USAGE", sqldb::Rows({"c"}, {{1}}));
  // Before any Init there is nothing to insert with.
  EXPECT_EQ(SqlDB().InitGlobalFilesPolicy()->Error(), "sql: database is closed");
  SqlDB& db = Instance();
  ASSERT_EQ(db.Init(), nullptr);
  // The count query gets one answer per call: each reply is good for one use, so the next one
  // added answers the following call. Here 1 means the row exists and no insert may follow.
  rec->Reply("FROM policy_policies WHERE name = ?", sqldb::Rows({"c"}, {{1}}), 1);
  ASSERT_EQ(db.InitGlobalFilesPolicy(), nullptr);
  // A count of 0 sends the call on to the prepared insert, which succeeds.
  rec->Reply("FROM policy_policies WHERE name = ?", sqldb::Rows({"c"}, {{0}}), 1);
  ASSERT_EQ(db.InitGlobalFilesPolicy(), nullptr);
  // "stmt.exec" is an execution of a prepared statement, unlike "exec" on the handle. The count
  // has to be 0 again, or the insert that is to be refused would not be reached.
  rec->Fail("stmt.exec", "INSERT INTO policy_policies", platform::NewError("refused"), 1);
  rec->Reply("FROM policy_policies WHERE name = ?", sqldb::Rows({"c"}, {{0}}), 1);
  // The driver's error comes back unwrapped, unlike most of the errors from Init's steps.
  EXPECT_EQ(db.InitGlobalFilesPolicy()->Error(), "refused");
  std::vector<sqldb::Args> inserts;
  // Init prepares its statements without executing them, so the "stmt.exec" calls recorded here
  // come from InitGlobalFilesPolicy.
  for (const auto& call : rec->Calls()) {
    if (call.op == "stmt.exec") inserts.push_back(call.args);
  }
  // One insert for the missing row (and the refused one), none while the row was there.
  const sqldb::Args master{kMasterPolicyName, "ALL FILES POLICY", "1", kMasterPolicyRules, 0, 0};
  // The order and values of the arguments are compared too, so they must match the placeholders of
  // the policy insert.
  EXPECT_EQ(inserts, (std::vector<sqldb::Args>{master, master}));
  // Pins the length of the rules text in bytes, so an accidental edit to the constant fails here
  // even though both sides of the comparison above use it.
  EXPECT_EQ(std::string(kMasterPolicyRules).size(), 118u);
  db.Fini();
  // Differs from the fresh object's error at the top: Fini keeps the closed handle but empties the
  // slots, so the slot check is the one that answers.
  EXPECT_EQ(db.InitGlobalFilesPolicy()->Error(), "sql: statement is closed");
}

// Checks which settings make Init load the certificate file, using a file that cannot be loaded so
// that any attempt shows up as an error.
TEST_F(Recorded, TlsSettings) {
  const std::string empty_ca = kRoot + "/empty-ca.pem";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before Init can read it. It exists but holds no certificate, which makes the append
  // fail rather than the read.
  std::ofstream(empty_ca) << "no certificate\n";
  struct Case {
    const char* uri;
    const char* secure;
    std::string error;  // "" : Init opens its handles without a TLS profile
  };
  // For MySQL only the exact lower-case "yes" asks for TLS; "Yes" and "true" connect without a
  // profile.
  const Case cases[] = {
      {kMySqlUri, "yes", "Failed to Append certs from pem"},
      {kMySqlUri, "Yes", ""},
      {kMySqlUri, "true", ""},
      {kMsSqlUri, "yes", ""},  // the connection encrypts; no file is read here
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.uri) + " " + tc.secure);
    zk.Put("dburi", tc.uri);
    zk.Put("dbsecure", tc.secure);
    // Set in every case, so a success also shows that the file was not loaded.
    zk.Put("dbclientca", empty_ca);
    auto rec = sqldb::InstallRecorder();
    rec->Reply("KEY_COLUMN_USAGE", sqldb::Rows({"c"}, {{1}}));
    rec->Reply("COLUMN_NAME = 'policyid'", sqldb::Rows({"c"}, {{1}}));
    platform::Err err = Instance().Init();
    // Closed before the checks, so a failing assertion leaves nothing open; the recorder still has
    // the calls to look at.
    Instance().Fini();
    int opens = 0;
    for (const auto& call : rec->Calls()) {
      if (call.op != "open") continue;
      ++opens;
      // Holds for SQL Server with "yes" as well, since its encryption is not carried in this
      // field.
      EXPECT_FALSE(call.config.tls.has_value());
    }
    if (tc.error.empty()) {
      EXPECT_EQ(err, nullptr) << err->Error();
      // Two opens for each success: Init's own pool and the connection made while creating the
      // database.
      EXPECT_EQ(opens, 2);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err->Error(), tc.error);
      // The certificate is loaded before any connection is attempted, so its failure leaves no
      // open call on record.
      EXPECT_EQ(opens, 0);
    }
  }
}

}  // namespace
}  // namespace vxtsql
