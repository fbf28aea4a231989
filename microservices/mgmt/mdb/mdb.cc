/*
 * Sets up and holds the management service's database pool, its three tables and its prepared
 * statements. Init reads the configuration, opens and pings a pool, creates the tables, then
 * prepares the statements group by group through Prepare, running the settings seed as soon as its
 * insert is ready. The text functions choose SQL by dialect and touch no state. Init, ShutDown and
 * dbType take the handle's mutex, and Prepare runs under Init's lock.
 */
#include "microservices/mgmt/mdb/mdb.h"

#include <optional>

#include "microservices/common/db/sqldb/settings.h"
#include "shared/platform/text/format.h"
#include "shared/qlog/qlog.h"
#include "shared/vxterr/codes.h"
#include "shared/vxterr/error.h"

namespace mdb {

using sqldb::DatastoreType;
using sqldb::kMsSql;

namespace {

// Makes table creation repeatable, so Init can run against a database that already has the tables.
// SQL Server gets an explicit lookup in sysobjects, other dialects use IF NOT EXISTS. The table
// name and body are pasted in as given, so callers pass fixed text. An existing table is left as
// it is: editing a column here does not change databases already set up.
std::string CreateTable(DatastoreType d, const std::string& table, const std::string& body) {
  if (d == kMsSql) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='" + table +
           "' AND xtype='U') BEGIN CREATE TABLE " + table + "(" + body + ") END";
  }
  return "CREATE TABLE IF NOT EXISTS " + table + "(" + body + ")";
}

}  // namespace

// The server numbers collections itself, through IDENTITY or AUTO_INCREMENT, which is why the
// insert statement supplies only a name. The unique constraint refuses a second collection of the
// same name. A new row has policyid -1 until the policy update statement sets it.
std::string CreateCollectionsTable(DatastoreType d) {
  const bool mssql = d == kMsSql;
  return CreateTable(
      d, "collections",
      std::string("collectionname ") + (mssql ? "NVARCHAR(36)" : "VARCHAR(36)") +
          " NOT NULL, collectionid " +
          (mssql ? "INT NOT NULL IDENTITY(1,1)" : "INT UNSIGNED NOT NULL AUTO_INCREMENT") +
          ", policyid INT NOT NULL DEFAULT -1, PRIMARY KEY (collectionid), "
          "CONSTRAINT uc_clname UNIQUE (collectionname)");
}

// The volume name is the key, so a volume has one row and belongs to at most one collection. The
// collectionid type follows that of the collections table in the same dialect, but no foreign key
// ties them, so the database does not remove volume rows along with their collection.
std::string CreateVolumesTable(DatastoreType d) {
  const bool mssql = d == kMsSql;
  return CreateTable(d, "volumes",
                     std::string("volumename ") + (mssql ? "NVARCHAR(128)" : "VARCHAR(128)") +
                         " NOT NULL, collectionid " + (mssql ? "INT" : "INT UNSIGNED") +
                         ", tierstate TINYINT DEFAULT 0, PRIMARY KEY (volumename)");
}

// Names and values are both limited to 36 characters. The primary key on name is what lets the
// seed insert recognise a setting that is already there.
std::string CreateSettingsTable(DatastoreType d) {
  const char* text = d == kMsSql ? "NVARCHAR(36)" : "VARCHAR(36)";
  return CreateTable(d, "settings",
                     std::string("name ") + text + " NOT NULL, value " + text +
                         " NOT NULL, PRIMARY KEY (name), CONSTRAINT uc_sname UNIQUE (name)");
}

// Gives the SQL for a statement; only the tiers query and the settings insert differ by dialect.
// Parameters are bound by position, so callers follow the order of the question marks: updateVolSt
// takes the collection id first and the volume name second. kStatementCount is a count and not a
// statement, and yields an empty string.
std::string StatementText(Statement s, DatastoreType d) {
  const bool mssql = d == kMsSql;
  switch (s) {
    case inColPrSt:
      return "INSERT INTO collections (collectionname) VALUES (?)";
    case queryByCollectionNameSt:
      return "SELECT collectionname,collectionid FROM collections WHERE collectionname=?";
    case updateVolSt:
      return "UPDATE volumes SET collectionid=? WHERE volumename=?";
    case findVolumeByVolumeNameSt:
      return "SELECT * FROM volumes WHERE volumename=?";
    case findVolumeByVolumeNamesSt:
      return "SELECT * FROM volumes WHERE volumename IN (?)";
    case selectVolumeByCollectionIDSt:
      return "SELECT volumename FROM volumes WHERE collectionid=?";
    case getVolumeByTypes:
      return "SELECT volumename FROM volumes WHERE collectionid=? AND tierstate=?";
    case updateVolumeWithTierStateSt:
      return "UPDATE volumes SET tierstate=? WHERE volumename=?";
    case getCollectionByCollectionIDSt:
      return "SELECT collectionid,collectionname FROM collections WHERE collectionid=?";
    case queryByCollectionIdSt:
      return "SELECT collectionname,collectionid FROM collections WHERE collectionid=?";
    case delColByIDSt:
      return "DELETE FROM collections WHERE collectionid=?";
    // The MySQL text filters with HAVING because that clause may use the select alias PV. SQL
    // Server does not accept an alias there, so its text repeats the CONCAT expression in WHERE.
    // Change both expressions together, or the filter will no longer match the column returned.
    case selectTiersByCollectionId:
      // Two backslash characters between the quotes: one backslash once the server reads them.
      return mssql ? "SELECT id, agentname, CONCAT(agentname, '\\\\', primaryvolume) AS PV, "
                     "secondaryvolume, cloudaccountname, bucketname, encryption, active, "
                     "policyname, schedule, shadowvolume FROM policy_tiers_view WHERE "
                     "CONCAT(agentname, '\\\\', primaryvolume) IN ( SELECT volumename FROM volumes "
                     "WHERE collectionid = ? )"
                   : "SELECT id, agentname, CONCAT(agentname, '\\\\', primaryvolume) AS PV, "
                     "secondaryvolume, cloudaccountname, bucketname, encryption, active, "
                     "policyname, schedule, shadowvolume  FROM policy_tiers_view HAVING pv IN ( "
                     "SELECT volumename FROM volumes WHERE collectionid = ? )";
    case updateCollectionPolicyIdSt:
      return "UPDATE collections SET policyid=? WHERE collectionid=?";
    // The two texts treat an existing name differently: MERGE overwrites its value, INSERT IGNORE
    // keeps the stored one. Both take the name first and the value second.
    case inSettingsPrSt:
      return mssql ? "MERGE settings AS Target USING ( VALUES (?,?)) AS Source(name,value) ON "
                     "Target.name = Source.name WHEN MATCHED THEN UPDATE SET Target.value = "
                     "Source.value WHEN NOT MATCHED THEN INSERT (name, value) VALUES (name, value);"
                   : "INSERT IGNORE INTO settings (name,value) VALUES(?,?)";
    case getSettingsPrSt:
      return "SELECT * from settings";
    case updateSettingsPrSt:
      return "UPDATE settings SET value=? WHERE name=?";
    case findSettingsPrSt:
      return "SELECT name,value from settings where name=?";
    case kStatementCount:
      break;
  }
  return "";
}

// A function-local static is built on the first call, and the language makes that safe when
// several threads call at once.
SqlDb& Instance() {
  static SqlDb instance;
  return instance;
}

DatastoreType SqlDb::dbType() const {
  std::lock_guard lock(mu_);
  return dbType_;
}

// Init calls this with mu_ already held. The mutex is not recursive, so taking it here, or calling
// dbType() in place of reading dbType_, would deadlock.
platform::Err SqlDb::Prepare(Statement s) {
  // The field holds the new statement, or nothing when its preparation fails.
  if (statements_[s])
    platform::IgnoreError(statements_[s]->Close(), "the statement is replaced either way");
  // Emptied before the checks below, so that a missing pool or a failed preparation leaves an
  // empty slot and not a closed statement.
  statements_[s].reset();
  if (!db_) return platform::NewError("sql: database is closed");
  auto st = db_->Prepare(StatementText(s, dbType_));
  if (!st) return st.error();
  statements_[s] = *st;
  return nullptr;
}

// Holds the lock for the whole setup, so dbType and ShutDown on another thread wait until it ends.
// Errors returned before the old pool is closed leave that pool and its statements open. Later
// errors leave the handle partly set up, and the statements prepared so far stay open until
// ShutDown or another Init closes them.
platform::Err SqlDb::Init(const std::string& name) {
  std::lock_guard lock(mu_);
  auto info = sqldb::getDBInfo();
  if (!info) {
    return vxterr::New(
        vxterr::ErrDBAccessFailed,
        platform::Sprintf("Error while getting datastore config, exiting, err: %v", info.error()),
        info.error());
  }
  auto secure = sqldb::GetDBSecureInfo();
  if (!secure) {
    qlog::LogFields{qlog::kModMgmt, qlog::kOpInit, secure.error()}.Errorf(
        "Error while getting database secure config: %s", secure.error());
    return secure.error();
  }
  // Set before the texts are built, because the table creation and Prepare below read the dialect
  // from this field.
  dbType_ = info->dialect;
  auto config = sqldb::getDBConnectionString(sqldb::kMdbBuilder, info->dialect, info->uri,
                                             info->user, info->password, name, *secure);
  if (!config) {
    qlog::LogFields{qlog::kModMgmt, qlog::kOpInit, config.error()}.Errorf(
        "Error while getting database connection string : %s", config.error());
    return config.error();
  }
  // The profile has to be registered before the pool is opened, since the connection configuration
  // refers to it through its tls field.
  if (sqldb::UsesTLSProfile(*secure, info->uri)) {
    auto p = sqldb::RegisterCustomTLS(*secure);  // logs its own failures
    if (!p) return p.error();
    config->tls = *p;
  }
  // The pool this replaces goes, with the statements on it.
  for (auto& st : statements_) {
    if (st) platform::IgnoreError(st->Close(), "the pool being replaced goes, with its statements");
  }
  if (db_) platform::IgnoreError(db_->Close(), "the pool being replaced goes, with its statements");
  // Dropped before opening, so a failed open leaves no pool and ShutDown then stops after the
  // statements.
  db_.reset();
  auto pool = sqldb::Open(sqldb::getDriverName(info->dialect), *config);
  if (!pool) {
    // The line break belongs to the message and ends up in the middle of the full error text: for
    // QELCore and a cause "injected" the caller sees "Error opening database QELCore. injected", a
    // line break, then ", injected".
    return vxterr::New(vxterr::ErrInitDBFailed,
                       platform::Sprintf("Error opening database %s. %v\n", name, pool.error()),
                       pool.error());
  }
  db_ = *pool;
  sqldb::ApplyPoolLimits(*db_);
  if (platform::Err err = db_->Ping()) {
    platform::IgnoreError(db_->Close(), "the ping's failure is the one returned");
    return vxterr::New(vxterr::ErrInitDBFailed,
                       platform::Sprintf("Error opening database [%s]. %v\n", name, err), err);
  }
  const std::pair<std::string, const char*> tables[] = {
      {CreateCollectionsTable(dbType_), "Collection table Initialization failed."},
      {CreateVolumesTable(dbType_), "Volume table Initialization failed."},
      {CreateSettingsTable(dbType_), "Settings table Initialization failed."},
  };
  // The first failure stops the loop, so tables made before it remain. The next Init passes over
  // them because creation is conditional.
  for (const auto& [text, line] : tables) {
    if (auto r = db_->Exec(text); !r) {
      qlog::LogFields{qlog::kModMgmt, qlog::kOpInit, r.error()}.Debugf(qlog::FormatString(line));
      return r.error();
    }
  }
  // Failures of these preparations and of the seed are logged and passed on as they are.
  const std::pair<Statement, const char*> settings[] = {
      {inSettingsPrSt, "Settings table insertion statement preparation failed."},
      {getSettingsPrSt, "Settings table get statement preparation failed."},
      {updateSettingsPrSt, "Settings table update statement preparation failed."},
      {findSettingsPrSt, "Settings table select statement preparation failed."},
  };
  // This group goes first because the seed below needs inSettingsPrSt.
  for (const auto& [s, line] : settings) {
    if (platform::Err err = Prepare(s)) {
      qlog::LogFields{qlog::kModMgmt, qlog::kOpInit, err}.Debugf(qlog::FormatString(line));
      return err;
    }
  }
  // Writes the setting stubsuffix with the value "_CBV" on each Init. On SQL Server the MERGE puts
  // that value back if it was changed; with INSERT IGNORE a changed value survives. The slot
  // cannot be empty here, as a failed Prepare has already returned.
  if (auto r = statements_[inSettingsPrSt]->Exec({"stubsuffix", "_CBV"}); !r) {
    qlog::LogFields{qlog::kModMgmt, qlog::kOpInit, r.error()}.Debugf(
        "Settings table insertion statement execution failed.");
    return r.error();
  }
  const std::pair<Statement, const char*> collections[] = {
      {inColPrSt, "Collection table insertion statement preparation failed."},
      {queryByCollectionNameSt, "Collection table selection statement preparation failed."},
      {queryByCollectionIdSt, "Collection table selection statement preparation failed."},
      {delColByIDSt, "Collection table deletion statement preparation failed."},
  };
  for (const auto& [s, line] : collections) {
    if (platform::Err err = Prepare(s)) {
      qlog::LogFields{qlog::kModMgmt, qlog::kOpInit, err}.Debugf(qlog::FormatString(line));
      return err;
    }
  }
  // Failures in this group are wrapped in ErrInitDBFailed and not logged here, unlike the groups
  // before it. Each message has one %s, filled with the statement's SQL, so a new row needs
  // exactly one as well.
  const std::pair<Statement, const char*> coded[] = {
      {updateVolSt,
       "Error preparing statement for updating volumes to collection table, query: %s"},
      {findVolumeByVolumeNameSt,
       "Error preparing statement for querying volume from collection table, query: %s"},
      {findVolumeByVolumeNamesSt,
       "Error preparing statement for querying volumes from collection table, query: %s"},
      {selectVolumeByCollectionIDSt,
       "Error preparing statement for selecting volumes from collection table for collection id, "
       "query: %s"},
      {getVolumeByTypes,
       "Error preparing statement for selecting volumes from collection table for collection id, "
       "query: %s"},
      {updateVolumeWithTierStateSt,
       "Error preparing statement for updating volume with tier state, query: %s"},
      {getCollectionByCollectionIDSt,
       "Error preparing statement for getting collection details, query: %s"},
      {selectTiersByCollectionId,
       "Error preparing statement for getting collection tier details %s"},
  };
  for (const auto& [s, message] : coded) {
    if (platform::Err err = Prepare(s)) {
      return vxterr::New(vxterr::ErrInitDBFailed,
                         platform::Sprintf(message, StatementText(s, dbType_)), err);
    }
  }
  // The seventeenth and last preparation, after groups of four, four and eight. Its error is
  // logged and returned without a code.
  if (platform::Err err = Prepare(updateCollectionPolicyIdSt)) {
    qlog::LogFields{qlog::kModMgmt, qlog::kOpInit, err}.Debugf(
        "Updating policy id for collection failed");
    return err;
  }
  return nullptr;
}

// Closes the statements before the pool they were prepared on. The pointers are kept, so a second
// call closes the same objects again, and Close has to tolerate that. On a handle without a pool
// or statements it does nothing.
void SqlDb::ShutDown() {
  std::lock_guard lock(mu_);
  for (auto& st : statements_) {
    if (st) platform::IgnoreError(st->Close(), "a close failure changes nothing here");
  }
  if (!db_) return;
  if (platform::Err err = db_->Close()) {
    qlog::LogFields{qlog::kModMgmt, qlog::kOpDatabase, err}.Errorf(
        "Error while trying to close DB connection");
  } else {
    qlog::LogFields{qlog::kModMgmt, qlog::kOpDatabase}.Debugf("Mgmt DB Connection has gone down");
  }
}

}  // namespace mdb
