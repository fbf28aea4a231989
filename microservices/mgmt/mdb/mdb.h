#pragma once

// The management service's part of "QELCore": the tables collections, volumes and settings, the
// setting stubsuffix, and the seventeen statements of the management service. The database and
// the data-service view policy_tiers_view must exist before Init (the data-service schema makes
// them).

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include "microservices/common/db/sqldb/sqldb.h"
#include "shared/platform/text/error.h"

namespace mdb {

// The statements, in the order of the handle's fields.
enum Statement : int {
  inColPrSt,
  queryByCollectionNameSt,
  updateVolSt,
  findVolumeByVolumeNameSt,
  findVolumeByVolumeNamesSt,
  selectVolumeByCollectionIDSt,
  getVolumeByTypes,
  updateVolumeWithTierStateSt,
  getCollectionByCollectionIDSt,
  queryByCollectionIdSt,
  delColByIDSt,
  selectTiersByCollectionId,
  updateCollectionPolicyIdSt,
  inSettingsPrSt,
  getSettingsPrSt,
  updateSettingsPrSt,
  findSettingsPrSt,
  kStatementCount
};

class SqlDb {
 public:
  // Opens a pool on the named database, creates the three tables when missing, writes the seed
  // and prepares every statement. What was set before a failure stays until ShutDown.
  platform::Err Init(const std::string& name);
  // Closes the statements and the pool.
  void ShutDown();

  sqldb::DatastoreType dbType() const;

 private:
  platform::Err Prepare(Statement s);

  mutable std::mutex mu_;
  sqldb::DatastoreType dbType_ = sqldb::kMySQL;
  std::shared_ptr<sqldb::Db> db_;
  std::array<std::shared_ptr<sqldb::Stmt>, kStatementCount> statements_;
};

// The process's handle, created empty on first use.
SqlDb& Instance();

// The texts, by dialect.
std::string StatementText(Statement s, sqldb::DatastoreType d);
std::string CreateCollectionsTable(sqldb::DatastoreType d);
std::string CreateVolumesTable(sqldb::DatastoreType d);
std::string CreateSettingsTable(sqldb::DatastoreType d);

}  // namespace mdb
