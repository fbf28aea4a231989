// The eleven table steps: each creates its tables when missing, upgrades them, replaces its
// triggers and views, creates its indexes and prepares its statements, stopping at the first
// failure with that statement's error.

#include "microservices/common/db/vxtsql/queries.h"
#include "microservices/common/db/vxtsql/vxtsql.h"
#include "shared/platform/text/format.h"
#include "shared/qlog/qlog.h"
#include "shared/vxterr/codes.h"
#include "shared/vxterr/error.h"

namespace vxtsql {

using sqldb::kMsSql;

namespace {

// The message becomes the text of the new error, and the failure underneath is handed on as its
// cause, so a caller gets both the ErrInitDBFailed code and the reason.
platform::Err InitFailed(std::string message, platform::Err cause) {
  return vxterr::New(vxterr::ErrInitDBFailed, std::move(message), std::move(cause));
}

// The failure of a step that reports it as "ErrInitDBFailed" and logs its own line.
struct StepFailure {
  // Used as the format string with no arguments behind it, so it must not contain a verb such as
  // %v; the error travels in the log fields instead.
  const char* line;  // the step's own line, the error attached to the call
  // True logs the line at debug level, false at error level; the returned error is the same either
  // way.
  bool debug;
  // Wraps first and logs second, so the log entry carries the coded error that the caller
  // receives. Being const, it can be called on the const local that each step declares at its top.
  platform::Err operator()(std::string message, platform::Err cause) const {
    platform::Err err = InitFailed(std::move(message), std::move(cause));
    if (debug) {
      qlog::LogFields{qlog::kModData, qlog::kOpInit, err}.Debugf(qlog::FormatString(line));
    } else {
      qlog::LogFields{qlog::kModData, qlog::kOpInit, err}.Errorf(qlog::FormatString(line));
    }
    return err;
  }
};

}  // namespace

// A null result means success, also in dialect 0, where nothing is run; steps therefore call this
// without testing the dialect. The drop has to come first because the create text is a plain
// create. They are two separate calls, so when the create fails the drop has already been carried
// out.
platform::Err SqlDB::ManageTrigger(const Trigger& trigger) {
  if (dbType_ != kMsSql) return nullptr;
  if (auto r = Exec(DropTriggerQuery(trigger.name)); !r) return r.error();
  if (auto r = Exec(trigger.create); !r) return r.error();
  return nullptr;
}

// The name is used only for the drop in dialect 1. It has to match the view that the create text
// defines, otherwise the old view stays and the create meets a name already in use.
platform::Err SqlDB::ManageView(const std::string& view, const std::string& create) {
  if (dbType_ == kMsSql) {
    if (auto r = Exec(DropViewQuery(view)); !r) return r.error();
  }
  if (auto r = Exec(create); !r) return r.error();
  return nullptr;
}

// Runs the statements in the order given and stops at the first error; indexes created before it
// stay. Since each statement creates its index only when missing, a later run passes over those
// and goes on with the rest. In dialect 0 the list is ignored and the result is success.
platform::Err SqlDB::ManageIndexes(const std::vector<std::string>& statements) {
  if (dbType_ != kMsSql) return nullptr;
  for (const std::string& s : statements) {
    if (auto r = Exec(s); !r) return r.error();
  }
  return nullptr;
}

// The order matters: the alter needs the table, and the delete statement is prepared once the
// table has its upgraded form. The alter also runs on a table created a moment ago, so it must
// accept one that needs no change. Here a trigger failure ends the step.
platform::Err SqlDB::initCloudAccountJournal() {
  const StepFailure fail{"Cloud account table Initialization failed", true};
  if (auto r = Exec(getCreatePolicyCloudAccountQuery(dbType_)); !r) {
    return fail("Error creating cloud accounts table", r.error());
  }
  if (auto r = Exec(getAlterPolicyCloudAccountQuery(dbType_)); !r) {
    return fail("Error altering cloud accounts table", r.error());
  }
  if (platform::Err err = ManageTrigger(kCloudAccountsTrigger)) {
    return fail("Error creating cloud accounts triggers", err);
  }
  // Kept in a local because the same text is prepared and, on failure, quoted in the error
  // message.
  const std::string del = SlotText(kCloudAccountDelete, dbType_);
  if (platform::Err err = PrepareSlot(kCloudAccountDelete, del)) {
    return fail(
        platform::Sprintf(
            "Error preparing statement for deleting from cloud account table by ID, query: %s",
            del),
        err);
  }
  return nullptr;
}

platform::Err SqlDB::initAgentsListJournal() {
  const StepFailure fail{"Agent table Initialization failed", true};
  if (auto r = Exec(getCreatePolicyAgentQuery(dbType_)); !r) {
    return fail("Error creating agents table", r.error());
  }
  if (auto r = Exec(getAlterPoliciesAgents(dbType_)); !r) {
    return fail("Error altering policy_agents table", r.error());
  }
  if (platform::Err err = ManageTrigger(kAgentsTrigger)) {
    return fail("Error creating policy agent triggers", err);
  }
  // Each message holds one %s, which receives the statement text of its slot. A slot added here
  // needs a message with the same single verb.
  const std::pair<Slot, const char*> prepares[] = {
      {kAgentInsert, "Error preparing statement for inserting to agents table, query: %s"},
      {kAgentDelete, "Error preparing statement for deleting from agents table, query: %s"},
  };
  for (const auto& [slot, message] : prepares) {
    const std::string text = SlotText(slot, dbType_);
    // The first failing slot ends the step, so slots later in the list are not prepared by this
    // call.
    if (platform::Err err = PrepareSlot(slot, text)) {
      return fail(platform::Sprintf(message, text), err);
    }
  }
  return nullptr;
}

// Follows the path of the agents step, except that a trigger failure does not stop it: the
// statements are prepared and the step can still succeed.
platform::Err SqlDB::initPolicyJournal() {
  const StepFailure fail{"Policy table Initialization failed", true};
  if (auto r = Exec(getCreatePoliciesQuery(dbType_)); !r) {
    return fail("Error creating policies table", r.error());
  }
  if (auto r = Exec(getAlterPoliciesQuery(dbType_)); !r) {
    return fail("Error altering policies table", r.error());
  }
  // A trigger that cannot be replaced is not reported; the next Init tries again.
  platform::IgnoreError(ManageTrigger(kPoliciesTrigger),
                        "not reported; the next Init replaces it again");
  const std::pair<Slot, const char*> prepares[] = {
      {kPolicyInsert, "Error preparing statement for inserting to policy table, query: %s"},
      {kPolicyDeleteByID,
       "Error preparing statement for deleting from policy table by ID, query: %s"},
      {kPolicyUpdate, "Error preparing statement for updating to policy table by ID, query: %s"},
  };
  for (const auto& [slot, message] : prepares) {
    const std::string text = SlotText(slot, dbType_);
    if (platform::Err err = PrepareSlot(slot, text)) {
      return fail(platform::Sprintf(message, text), err);
    }
  }
  return nullptr;
}

// The view is replaced after the alter, so that it is defined over the upgraded table. A view
// failure ends the step, while a trigger failure does not.
platform::Err SqlDB::initTiersJournal() {
  const StepFailure fail{"Cloud tier table Initialization failed", true};
  if (auto r = Exec(getCreatePolicyTierQuery(dbType_)); !r) {
    return fail("Error creating tier table", r.error());
  }
  if (auto r = Exec(getAlterPolicyTierQuery(dbType_)); !r) {
    return fail("Error altering tier table", r.error());
  }
  platform::IgnoreError(ManageTrigger(kTiersTrigger),
                        "not reported; the next Init replaces it again");
  if (platform::Err err = ManageView("policy_tiers_view", getTiersViewQuery(dbType_))) {
    return fail("Error creating tiers view table", err);
  }
  const std::string del = SlotText(kTierDelete, dbType_);
  if (platform::Err err = PrepareSlot(kTierDelete, del)) {
    return fail(
        platform::Sprintf(
            "Error preparing statement for deleting from cloud tier table by ID, query: %s", del),
        err);
  }
  return nullptr;
}

// Brings the table up to date before the view and the statements that are built on it. The one
// decision made here is whether the alter has to add policyid, which is settled by asking the
// database first.
platform::Err SqlDB::initRunHistoryJournal() {
  const StepFailure fail{"Run history table Initialization failed", false};
  if (auto r = Exec(getCreatePolicyRunHistoryQuery(dbType_)); !r) {
    return fail("Error creating run-history table", r.error());
  }
  // Stays false in dialect 1, where the column lookup is skipped.
  bool add_policyid = false;
  if (dbType_ != kMsSql) {
    // The foreign key on policyid comes only with the column, so there is never a second one.
    int64_t present = 0;
    if (!db_)
      return fail("Error altering run-history table",
                  platform::NewError("sql: database is closed"));
    // Goes to the connection directly and not through Exec, because a value has to be read back;
    // hence the test of db_ just before. Any error here ends the step, since without the count the
    // alter text cannot be chosen.
    if (platform::Err err = db_->QueryRow(getRunHistoryPolicyIdColumnQuery()).Scan(present)) {
      return fail("Error altering run-history table", err);
    }
    // The query counts matching columns: 0 means the column is missing, so column and key are
    // added together; 1 means it is there, so the alter leaves both out.
    add_policyid = present == 0;
  }
  if (auto r = Exec(getAlterPolicyRunhistoryQuery(dbType_, add_policyid)); !r) {
    return fail("Error altering run-history table", r.error());
  }
  if (platform::Err err = ManageView("policy_runinfo_latest", getRunInfoLatestViewQuery(dbType_))) {
    return fail("Error creating view for run information for latest", err);
  }
  const std::pair<Slot, const char*> prepares[] = {
      {kRunHistoryInsert, "Error preparing statement for inserting to run-history table"},
      {kRunHistoryByID, "Error preparing statement for query by ID run-history table"},
      {kRunHistoryRunning,
       "Error preparing statement for query by tier(running) from run-history table"},
      {kRunHistoryStopped,
       "Error preparing statement for query by tier(stopped) from run-history table"},
      {kRunHistoryStatusUpdate,
       "Error preparing statement for updating status for all running jobs in run-history table"},
  };
  // These messages contain no verb and are passed on unformatted; the statement text is not part
  // of the error, unlike in the policy and agent steps.
  for (const auto& [slot, message] : prepares) {
    if (platform::Err err = PrepareSlot(slot, SlotText(slot, dbType_))) return fail(message, err);
  }
  return nullptr;
}

// Callers cannot rely on the ErrInitDBFailed code for failures of this step. Three tables are
// created first, then six statements are prepared, and the first failure in either loop returns at
// once.
platform::Err SqlDB::initEncryptJournal() {
  // This step passes the driver's error on as it is.
  const std::pair<std::string, const char*> creates[] = {
      {getCreateEncryptJournalQuery(dbType_), "Init Encrypt journal failed, %v\n"},
      {getCreateEncryptPoolQuery(dbType_), "Init Encrypt pool failed, %v\n"},
      {getCreateEncryptPolicyQuery(dbType_), "Init Encrypt Policy failed, %v\n"},
  };
  for (const auto& [text, line] : creates) {
    if (auto r = Exec(text); !r) {
      // The error is given twice: as a log field and as the argument for the %v in the line.
      qlog::LogFields{qlog::kModData, qlog::kOpInit, r.error()}.Errorf(qlog::FormatString(line),
                                                                       r.error());
      return r.error();
    }
  }
  const std::pair<Slot, const char*> prepares[] = {
      {kEncryptInsert, "Prepared statement for inserting into encrypt journal failed, %v\n"},
      {kEncryptKeyQuery, "Prepared statement for querying key from encrypt journal failed, %v\n"},
      {kEncryptKeyCount,
       "Prepared statement for checking encryptKey from encrypt journal failed, %v\n"},
      {kEncryptPolicyInsert, "Prepared statement for inserting into encrypt journal failed, %v\n"},
      {kEncryptPolicyUpdate, "Prepared statement for updating current encrypt policy, %v\n"},
      {kEncryptPolicyQuery,
       "Prepared statement for querying key from encrypt journal failed, %v\n"},
  };
  for (const auto& [slot, line] : prepares) {
    if (platform::Err err = PrepareSlot(slot, SlotText(slot, dbType_))) {
      qlog::LogFields{qlog::kModData, qlog::kOpInit, err}.Errorf(qlog::FormatString(line), err);
      return err;
    }
    // Only the insert slot logs its success; the other slots are silent unless they fail.
    if (slot == kEncryptInsert) {
      qlog::LogFields{qlog::kModData, qlog::kOpInit}.Info(
          "Prepared statement for inserting into encrypt journal succeeded\n");
    }
  }
  return nullptr;
}

// A lambda takes the place of StepFailure because this log line has a %v for the error, and
// StepFailure logs its line without arguments.
platform::Err SqlDB::initIntegrityRunHistoryJournal() {
  auto fail = [](const char* message, platform::Err cause) {
    platform::Err err = InitFailed(message, std::move(cause));
    qlog::LogFields{qlog::kModData, qlog::kOpInit, err}.Errorf(
        "Integrity Run history table Initialization failed, err %v", err);
    return err;
  };
  if (auto r = Exec(getCreateIntegrityRunHistoryQuery(dbType_)); !r) {
    return fail("Error creating qelintegrity run-history table", r.error());
  }
  const std::pair<Slot, const char*> prepares[] = {
      {kIntegrityInsert, "Error preparing statement for inserting to run-history table"},
      {kIntegrityStatusUpdate,
       "Error preparing statement for updating status for all running jobs in run-history table"},
      {kIntegrityTimeUpdate,
       "Error preparing statement for updating status for all running jobs in run-history table"},
  };
  for (const auto& [slot, message] : prepares) {
    if (platform::Err err = PrepareSlot(slot, SlotText(slot, dbType_))) return fail(message, err);
  }
  return nullptr;
}

platform::Err SqlDB::initObjectJournal() {
  // The debug line carries the returned error.
  auto fail = [](const char* message, const char* line, platform::Err cause) {
    // Two texts are needed: message goes into the returned error, while line is the log format and
    // must contain one %v.
    platform::Err err = InitFailed(message, std::move(cause));
    qlog::LogFields{qlog::kModData, qlog::kOpInit, err}.Debugf(qlog::FormatString(line), err);
    return err;
  };
  if (auto r = Exec(getCreateObjectJournalQuery(dbType_)); !r) {
    return fail("Init Object journal failed", "Init Object journal failed, %v\n", r.error());
  }
  // The alter text exists for dialect 0 only, so dialect 1 goes straight from the create to the
  // indexes.
  if (dbType_ != kMsSql) {
    if (auto r = Exec(getAlterObjectJournalQuery()); !r) {
      return fail("Alter Object journal failed", "Alter Object journal failed, %v\n", r.error());
    }
  }
  // Does nothing in dialect 0. A failure gives the same message as a failed create, so the cause
  // is what tells the two apart.
  if (platform::Err err = ManageIndexes(ObjectIndexQueries())) {
    return fail("Init Object journal failed", "Init Object journal failed, %v\n", err);
  }
  if (platform::Err err = PrepareSlot(kObjectTarget, SlotText(kObjectTarget, dbType_))) {
    return fail("Prepared statement for querying from object journal failed",
                "Prepared statement for querying from object journal failed %v\n", err);
  }
  return nullptr;
}

platform::Err SqlDB::initChunkJournal() {
  // Held in a local so that the error can quote the exact statement that failed.
  const std::string create = getCreateChunkJournalQuery(dbType_);
  if (auto r = Exec(create); !r) {
    platform::Err err =
        InitFailed(platform::Sprintf(
                       "Error preparing statement for inserting to chunk table, query: %s", create),
                   r.error());
    qlog::LogFields{qlog::kModData, qlog::kOpInit, err}.Errorf("Init Chunk journal failed, %v\n",
                                                               err);
    return err;
  }
  platform::IgnoreError(ManageTrigger(kChunkTrigger),
                        "not reported; the next Init replaces it again");
  for (Slot slot : {kChunkObject, kChunkObjectTime}) {
    if (platform::Err err = PrepareSlot(slot, SlotText(slot, dbType_))) {
      // The cause's text is written into the message, which serves both the log and the returned
      // error. The log field holds the uncoded error, while the caller gets it wrapped with the
      // code.
      const std::string message = platform::Sprintf(
          " Prepared statement for querying from chunk and object journal "
          "failed, %v",
          err);
      qlog::LogFields{qlog::kModData, qlog::kOpInit, err}.Error(message);
      return InitFailed(message, err);
    }
  }
  return nullptr;
}

// The order is create, foreign key, rename, indexes, status monitor table, statements. The key
// part has three cases: a cascading key is dropped and added again; with no cascading key but some
// key on chunkid, nothing changes; with no key at all, one is added. After a successful
// replacement the next run falls into the second case.
platform::Err SqlDB::initFileJournal() {
  // Most failures of this step are the driver's error as it is.
  auto driver_fail = [](const char* line, platform::Err err) {
    qlog::LogFields{qlog::kModData, qlog::kOpInit, err}.Errorf(qlog::FormatString(line), err);
    return err;
  };
  if (auto r = Exec(getCreateFileJournalQuery(dbType_)); !r) {
    return driver_fail("Init File journal failed, %v\n", r.error());
  }
  if (!db_)
    return driver_fail("Init File journal failed, %v\n",
                       platform::NewError("sql: database is closed"));
  // A cascading foreign key of an older table is replaced by one without a delete action.
  std::string constraint;
  // Three outcomes: null means a cascading key was found and its name is now in constraint; the
  // no-rows error means there is none, which is the normal state of a migrated table; anything
  // else is a real failure.
  platform::Err lookup = db_->QueryRow(getFileJournalCascadeKeyQuery(dbType_)).Scan(constraint);
  if (lookup && !sqldb::IsNoRows(lookup)) {
    return driver_fail("Alter File journal failed to find constraint to drop, %v\n", lookup);
  }
  bool add_key = false;
  if (!lookup) {
    qlog::LogFields{qlog::kModData, qlog::kOpInit}.Debugf("Constraint to drop be dropped %s\n",
                                                          constraint);
    // The constraint is dropped by the name just read from the database, since the name is not
    // fixed in this code.
    if (auto r = Exec(getDropFileJournalKeyQuery(dbType_, constraint)); !r) {
      return driver_fail("Alter File journal drop failed, %v\n", r.error());
    }
    // Set only after the drop has succeeded, so the new key is never added beside the cascading
    // one.
    add_key = true;
  } else {
    // A table left without its key (a re-add that failed) gets it back.
    int64_t keys = 0;
    if (platform::Err err = db_->QueryRow(getFileJournalChunkKeyQuery(dbType_)).Scan(keys)) {
      return driver_fail("Alter File journal failed to find constraint to drop, %v\n", err);
    }
    // For example, a count of 0 after an interrupted replacement gives true and the key is added;
    // a count of 1 gives false and the table is left alone.
    add_key = keys == 0;
  }
  if (add_key) {
    if (auto r = Exec(getAddFileJournalKeyQuery()); !r) {
      return driver_fail("Alter File journal add failed, %v\n", r.error());
    }
  }
  // Runs every time; on a table without offset it fails, quietly.
  if (auto r = Exec(getRenameFileJournalOffsetQuery(dbType_)); !r) {
    qlog::LogFields{qlog::kModData, qlog::kOpInit, r.error()}.Debugf(
        "Alter File journal offset chunk failed, maybe column has been already altered, %v\n",
        r.error());
  }
  // Comes after the rename, so indexes and statements meet the table with its final column names.
  // Unlike the failures above, this one is returned with the ErrInitDBFailed code and logged at
  // debug level.
  if (platform::Err err = ManageIndexes(FileIndexQueries())) {
    platform::Err coded = InitFailed("Init File journal failed", err);
    qlog::LogFields{qlog::kModData, qlog::kOpInit, coded}.Debugf("Init File journal failed, %v\n",
                                                                 coded);
    return coded;
  }
  if (auto r = Exec(getCreateFileStatusMonitorQuery(dbType_)); !r) {
    return driver_fail("Init File Monitors failed, %v\n", r.error());
  }
  if (platform::Err err = PrepareSlot(kFileChunk, SlotText(kFileChunk, dbType_))) {
    return driver_fail("Prepared statement for retrieving from file journal failed, %v\n", err);
  }
  // This failure is coded and its message includes the cause, whereas a failure of the slot before
  // it is returned as the driver gave it.
  if (platform::Err err = PrepareSlot(kFileTime, SlotText(kFileTime, dbType_))) {
    const std::string message =
        platform::Sprintf(" Prepared statement for querying from file journal failed, %v", err);
    qlog::LogFields{qlog::kModData, qlog::kOpInit, err}.Error(message);
    return InitFailed(message, err);
  }
  return nullptr;
}

// Create and alter must both succeed before the statements are prepared; the trigger in between
// may fail without ending the step. Failures are logged at error level.
platform::Err SqlDB::initMetadataJournal() {
  const StepFailure fail{"Metadata journal Initialization failed", false};
  if (auto r = Exec(getCreateMetadataJournalQuery(dbType_)); !r) {
    return fail("Init Metadata journal failed", r.error());
  }
  if (auto r = Exec(getAlterMetadataJournalQuery(dbType_)); !r) {
    return fail("Error altering core_metadata_journal", r.error());
  }
  platform::IgnoreError(ManageTrigger(kMetadataTrigger),
                        "not reported; the next Init replaces it again");
  const std::pair<Slot, const char*> prepares[] = {
      {kMetadataInsert, "Prepared statement for inserting into metadata journal failed"},
      {kMetadataQuery, "Prepared statement for querying from metadata journal failed"},
      {kMetadataUpdate, "Prepared statement for updating into metadata journal failed"},
      {kMetadataName, "Prepared statement for checking fileid from metadata journal failed"},
  };
  // Stops at the first slot that fails, and its message names the statement concerned. Reaching
  // the end means that all four slots were prepared.
  for (const auto& [slot, message] : prepares) {
    if (platform::Err err = PrepareSlot(slot, SlotText(slot, dbType_))) return fail(message, err);
  }
  return nullptr;
}

}  // namespace vxtsql
