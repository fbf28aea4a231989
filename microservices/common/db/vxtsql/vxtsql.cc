/*
 * Opens the schema's database handle, runs eleven setup steps over it and keeps the resulting
 * prepared statements in slots until they are closed. Init connects, drops what an earlier Init
 * left, then runs the seven engine steps and the four core steps, stopping at the first error. mu_
 * guards the handle, the slots and the dialect; the public entry points take it, and the private
 * helpers count on their caller holding it. A second, process-wide mutex lets a caller keep a
 * whole Init-to-Fini sequence to itself.
 */
#include "microservices/common/db/vxtsql/vxtsql.h"

#include "microservices/common/db/sqldb/create_database.h"
#include "microservices/common/db/sqldb/settings.h"
#include "microservices/common/db/vxtsql/queries.h"
#include "shared/qlog/qlog.h"
#include "shared/vxterr/codes.h"
#include "shared/vxterr/error.h"

namespace vxtsql {

namespace {

// Built once and shared by later calls; InitGlobalFilesPolicy returns it when a handle was opened
// but its insert slot is empty, as after Fini.
const platform::Err& ClosedStmt() {
  static const platform::Err err = platform::NewError("sql: statement is closed");
  return err;
}

const platform::Err& NoPool() {
  static const platform::Err err = platform::NewError("sql: database is closed");
  return err;
}

// A function-local static, so every LockSchemaSequence call locks the same mutex. It is separate
// from mu_ because Init and Fini lock mu_ themselves while the sequence is held.
std::mutex& SequenceMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

SqlDB& Instance() {
  static SqlDB instance;
  return instance;
}

// The lock lasts as long as the returned object, so the caller must keep it in a named variable.
// Taking it twice on one thread blocks, since std::mutex is not recursive.
std::unique_lock<std::mutex> LockSchemaSequence() {
  return std::unique_lock<std::mutex>(SequenceMutex());
}

// Waits while Init runs, as Init holds mu_ throughout. A schema step must read dbType_ directly,
// because calling this from inside Init would deadlock.
DatastoreType SqlDB::dbType() const {
  std::lock_guard lock(mu_);
  return dbType_;
}

int SqlDB::OpenSlots() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& s : slots_) n += s ? 1 : 0;
  return n;
}

platform::Result<sqldb::ExecResult> SqlDB::Exec(const std::string& text) {
  if (!db_) return platform::Fail(NoPool());
  return db_->Exec(text);
}

// The old statement goes before anything can fail, so after an error the slot is empty and never
// holds the earlier text's statement.
platform::Err SqlDB::PrepareSlot(Slot slot, const std::string& text) {
  if (slots_[slot]) {
    platform::IgnoreError(slots_[slot]->Close(), "the statement is replaced either way");
    slots_[slot].reset();
  }
  if (!db_) return NoPool();
  auto st = db_->Prepare(text);
  if (!st) return st.error();
  slots_[slot] = *st;
  return nullptr;
}

// Both bounds are included, and empty slots are skipped, which makes a repeated call harmless.
void SqlDB::CloseSlots(int first, int last) {
  for (int i = first; i <= last; ++i) {
    if (slots_[i]) {
      platform::IgnoreError(slots_[i]->Close(), "the statements go either way");
      slots_[i].reset();
    }
  }
}

platform::Err SqlDB::Init() {
  std::lock_guard lock(mu_);
  auto target = sqldb::CreateDatabase(
      sqldb::kVxtsqlBuilder, qlog::LogFields{qlog::kModData, qlog::kOpInit},
      {"Error while getting datastore config, exiting, err: %v\n",
       "Failed to open a database connection. %v\n", "Unable to create Database QELCore, %v\n"},
      &dbType_);
  // Returning here or on a failed Open leaves the earlier handle and its statements in place; they
  // are replaced only once a new pool exists.
  if (!target) return target.error();
  auto pool = sqldb::Open(target->driver, target->config);
  if (!pool) {
    qlog::LogFields{qlog::kModData, qlog::kOpInit, pool.error()}.Errorf("Error opening DB, %v\n",
                                                                        pool.error());
    return pool.error();
  }
  // The statements of the handle being replaced go with it.
  CloseSlots(0, kSlotCount - 1);
  if (db_) platform::IgnoreError(db_->Close(), "the handle being replaced goes either way");
  db_ = *pool;
  sqldb::ApplyPoolLimits(*db_);
  if (platform::Err err = db_->Ping()) {
    qlog::LogFields{qlog::kModData, qlog::kOpInit, err}.Errorf("Error opening DB, %v\n", err);
    // The closed handle stays in db_, so a non-null db_ does not mean an open connection.
    platform::IgnoreError(db_->Close(), "the ping's failure is the one returned");
    return err;
  }
  qlog::LogFields{qlog::kModData, qlog::kOpInit}.Debugf("Successfully opened SQL package\n");
  // Engine steps precede core steps. If either group fails, statements already prepared stay in
  // their slots until Fini or the next Init closes them.
  if (platform::Err err = initEngineJournals()) {
    platform::IgnoreError(db_->Close(), "the journals' failure is the one returned");
    qlog::LogFields{qlog::kModData, qlog::kOpInit, err}.Errorf("Init policy journals failed, %v\n",
                                                               err);
    return err;
  }
  if (platform::Err err = initCoreJournals()) {
    platform::IgnoreError(db_->Close(), "the journals' failure is the one returned");
    qlog::LogFields{qlog::kModData, qlog::kOpInit, err}.Errorf("Init Core journals failed, %v\n",
                                                               err);
    return err;
  }
  qlog::LogFields{qlog::kModData, qlog::kOpInit}.Infof("Init Core journals succeeded\n");
  return nullptr;
}

namespace {

// A group's step with its log lines; steps 1 to 3 carry the error only as the call's error.
struct Step {
  // Pointing at member functions lets one loop run the steps in table order, with the log texts
  // beside each step.
  platform::Err (SqlDB::*run)();
  const char* failed;
  const char* succeeded;
  // True when the failed text has a %v to fill; false means the error is passed to the log fields
  // alone.
  bool error_in_text;
};

}  // namespace

platform::Err SqlDB::initEngineJournals() {
  const Step steps[] = {
      {&SqlDB::initCloudAccountJournal, "Cloud account table initialization failed",
       "Cloud account table initialization succeeded", false},
      {&SqlDB::initAgentsListJournal, "Agent table initialization failed",
       "Agent table initialization succeeded", false},
      {&SqlDB::initPolicyJournal, "Policy table initialization failed",
       "Policy table initialization succeeded", false},
      {&SqlDB::initTiersJournal, "Init jobs list journal failed, %v\n",
       "Init jobs list journal succeeded\n", true},
      {&SqlDB::initRunHistoryJournal, "Init run history journal failed, %v\n",
       "Init run history journal succeeded\n", true},
      {&SqlDB::initEncryptJournal, "Init Encrypt journal failed, %v\n",
       "Init Encrypt journal succeeded\n", true},
      {&SqlDB::initIntegrityRunHistoryJournal,
       "Init integrity tool run history journal failed, %v\n",
       "Init integrity tool run history journal succeeded\n", true},
  };
  for (const Step& s : steps) {
    if (platform::Err err = (this->*s.run)()) {
      if (s.error_in_text) {
        qlog::LogFields{qlog::kModData, qlog::kOpInit, err}.Errorf(qlog::FormatString(s.failed),
                                                                   err);
      } else {
        qlog::LogFields{qlog::kModData, qlog::kOpInit, err}.Errorf(qlog::FormatString(s.failed));
      }
      return err;
    }
    qlog::LogFields{qlog::kModData, qlog::kOpInit}.Debugf(qlog::FormatString(s.succeeded));
  }
  return nullptr;
}

platform::Err SqlDB::initCoreJournals() {
  const Step steps[] = {
      {&SqlDB::initObjectJournal, "Init Object journal failed, %v\n",
       "Init Object journal succeeded\n", true},
      {&SqlDB::initChunkJournal, "Init Chunk journal failed, %v\n",
       "Init Chunk journal succeeded\n", true},
      {&SqlDB::initFileJournal, "Init File journal failed, %v\n", "Init File journal succeeded\n",
       true},
      {&SqlDB::initMetadataJournal, "Init Metadata journal failed, %v\n",
       "Init Metadata journal succeeded\n", true},
  };
  for (const Step& s : steps) {
    if (platform::Err err = (this->*s.run)()) {
      qlog::LogFields{qlog::kModData, qlog::kOpInit, err}.Errorf(qlog::FormatString(s.failed), err);
      return err;
    }
    qlog::LogFields{qlog::kModData, qlog::kOpInit}.Debugf(qlog::FormatString(s.succeeded));
  }
  return nullptr;
}

// Every slot is closed, the integrity run history's included, before the handle.
void SqlDB::finiCoreJournals() { CloseSlots(kObjectTarget, kMetadataName); }
// These ranges follow the order of Slot: 0 to 20 here and 21 to 29 for the core journals. A slot
// added at either end of a group needs its bound moved too.
void SqlDB::finiEngineJournals() { CloseSlots(kCloudAccountDelete, kIntegrityTimeUpdate); }

void SqlDB::Fini() {
  std::lock_guard lock(mu_);
  qlog::LogFields{qlog::kModData, qlog::kOpInit}.Debugf("Closing out DB\n");
  finiCoreJournals();
  finiEngineJournals();
  // db_ is closed but not reset, so a second Fini calls Close on the same handle again.
  if (db_) platform::IgnoreError(db_->Close(), "Fini reports nothing");
}

platform::Err SqlDB::InitGlobalFilesPolicy() {
  std::lock_guard lock(mu_);
  auto fail = [](platform::Err err) {
    qlog::LogFields{qlog::kModData, qlog::kOpInit, err}.Errorf(
        "Error inserting the master all-files policy: %v", err);
    return err;
  };
  if (!db_) return fail(NoPool());
  // The handle check alone is not enough: after Fini db_ is still set, and the empty slot is what
  // stops the insert.
  if (!slots_[kPolicyInsert]) return fail(ClosedStmt());
  // One master row whatever the number of runs.
  int64_t present = 0;
  if (platform::Err err =
          db_->QueryRow(MasterPolicyCountQuery(), {kMasterPolicyName}).Scan(present)) {
    return fail(err);
  }
  // A count of 1 or more ends the call with success and no insert; 0 goes on to the prepared
  // insert.
  if (present > 0) return nullptr;
  auto r = slots_[kPolicyInsert]->Exec(
      {kMasterPolicyName, "ALL FILES POLICY", "1", kMasterPolicyRules, 0, 0});
  if (!r) return fail(r.error());
  return nullptr;
}

}  // namespace vxtsql
