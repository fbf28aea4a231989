#pragma once

// The data-service schema in "QELCore": the policy-engine tables (cloud accounts, agents,
// policies, tiers, run history, encryption, integrity run history) and the core journals
// (objects, chunks, files, metadata), created when missing and upgraded in place, with the
// statements of the data service prepared into the package's statement slots.
//
// The schema sequence of a request runs under LockSchemaSequence, so that two requests at once
// never close each other's handle or statements:
//
//   auto sequence = vxtsql::LockSchemaSequence();
//   vxtsql::SqlDB& db = vxtsql::Instance();
//   if (auto err = db.Init()) { db.Fini(); return err; }
//   ... the management schema ...
//   if (auto err = db.InitGlobalFilesPolicy()) { db.Fini(); return err; }
//   db.Fini();
//
// Init, InitGlobalFilesPolicy and Fini each also hold the instance's own lock for their run.

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "microservices/common/db/sqldb/sqldb.h"
#include "shared/platform/text/error.h"

namespace vxtsql {

using sqldb::DatastoreType;

// The statement slots, one per prepared statement, in the order they are prepared.
enum Slot : int {
  // cloud accounts
  kCloudAccountDelete,
  // agents
  kAgentInsert,
  kAgentDelete,
  // policies
  kPolicyInsert,
  kPolicyDeleteByID,
  kPolicyUpdate,
  // tiers
  kTierDelete,
  // run history
  kRunHistoryInsert,
  kRunHistoryByID,
  kRunHistoryRunning,
  kRunHistoryStopped,
  kRunHistoryStatusUpdate,
  // encryption
  kEncryptInsert,
  kEncryptKeyQuery,
  kEncryptKeyCount,
  kEncryptPolicyInsert,
  kEncryptPolicyUpdate,
  kEncryptPolicyQuery,
  // integrity run history
  kIntegrityInsert,
  kIntegrityStatusUpdate,
  kIntegrityTimeUpdate,
  // object journal
  kObjectTarget,
  // chunk journal
  kChunkObject,
  kChunkObjectTime,
  // file journal
  kFileChunk,
  kFileTime,
  // metadata journal
  kMetadataInsert,
  kMetadataQuery,
  kMetadataUpdate,
  kMetadataName,
  kSlotCount
};

struct Trigger;

class SqlDB {
 public:
  // Connects, creates "QELCore" when missing, creates or upgrades every table, view, trigger and
  // index, and prepares every statement slot. Returns the failing step's error unchanged.
  platform::Err Init();
  // Closes every statement slot, then the pooled handle; what is empty or already closed is
  // passed over, so it may follow a failed Init.
  void Fini();
  // Adds the master all-files policy unless a row of that name with master id 0 is there.
  // Runs between a successful Init and Fini.
  platform::Err InitGlobalFilesPolicy();

  DatastoreType dbType() const;
  // Statement slots that hold an open statement (for tests).
  int OpenSlots() const;

 private:
  platform::Err initEngineJournals();
  platform::Err initCoreJournals();
  void finiEngineJournals();
  void finiCoreJournals();

  platform::Err initCloudAccountJournal();
  platform::Err initAgentsListJournal();
  platform::Err initPolicyJournal();
  platform::Err initTiersJournal();
  platform::Err initRunHistoryJournal();
  platform::Err initEncryptJournal();
  platform::Err initIntegrityRunHistoryJournal();
  platform::Err initObjectJournal();
  platform::Err initChunkJournal();
  platform::Err initFileJournal();
  platform::Err initMetadataJournal();

  // The dialect-1 replacement of a change-time trigger, of a view in either dialect, and the
  // dialect-1 secondary indexes; in dialect 0 triggers and indexes need nothing.
  platform::Err ManageTrigger(const Trigger& trigger);
  platform::Err ManageView(const std::string& view, const std::string& create);
  platform::Err ManageIndexes(const std::vector<std::string>& statements);

  // Prepares the text into the slot, closing what the slot held; the driver's error on failure.
  platform::Err PrepareSlot(Slot slot, const std::string& text);
  platform::Result<sqldb::ExecResult> Exec(const std::string& text);
  void CloseSlots(int first, int last);

  mutable std::mutex mu_;
  DatastoreType dbType_ = sqldb::kMySQL;
  std::shared_ptr<sqldb::Db> db_;
  std::array<std::shared_ptr<sqldb::Stmt>, kSlotCount> slots_;
};

// The process's schema handle, created empty on first use.
SqlDB& Instance();

// Held by the schema route across Init, the management schema, InitGlobalFilesPolicy and Fini.
[[nodiscard]] std::unique_lock<std::mutex> LockSchemaSequence();

// The master all-files policy's rules.
extern const char kMasterPolicyName[];
extern const char kMasterPolicyRules[];

}  // namespace vxtsql
