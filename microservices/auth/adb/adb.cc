/*
 * Keeps one connection pool to the authentication database and runs the SQL for administrator
 * roles and the directory configuration, in the MySQL or the MS SQL Server dialect. Init has to
 * succeed first: it learns the dialect, opens the pool and creates the tables. The role calls and
 * the configuration read copy dialect and pool under the mutex and run their statement outside it,
 * so a slow query doesn't block the others. Init and the configuration update hold the mutex to
 * their end, so neither sees the other half done.
 */
#include "microservices/auth/adb/adb.h"

#include "microservices/common/db/sqldb/create_database.h"
#include "microservices/common/db/sqldb/settings.h"
#include "shared/platform/json/json.h"
#include "shared/platform/text/lower.h"
#include "shared/qlog/qlog.h"
#include "shared/vxterr/codes.h"
#include "shared/vxterr/error.h"

namespace adb {

using sqldb::DatastoreType;
using sqldb::kMsSql;

// The two texts differ because T-SQL has no CREATE TABLE IF NOT EXISTS and no unsigned BIGINT: the
// table is looked up in sysobjects first, and the columns are signed there.
std::string CreateAuthJwtTable(DatastoreType d) {
  if (d == kMsSql) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='authjwt' AND xtype='U') BEGIN "
           "CREATE TABLE authjwt (jti VARCHAR(36) NOT NULL, refiat BIGINT, authiat BIGINT, refeat "
           "BIGINT, tokentype BIGINT, PRIMARY KEY (jti)) END";
  }
  return "CREATE TABLE IF NOT EXISTS authjwt (jti VARCHAR(36) NOT NULL, refiat BIGINT UNSIGNED, "
         "authiat BIGINT UNSIGNED, refeat BIGINT UNSIGNED, tokentype BIGINT UNSIGNED, PRIMARY KEY "
         "(jti))";
}

// MySQL refreshes modifytime by itself on an update. The MS SQL Server default applies to inserts
// only, so the update statements in UpdateLdapConfigDB have to set the column themselves.
std::string CreateAuthConfigTable(DatastoreType d) {
  if (d == kMsSql) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='authconfig' AND xtype='U') BEGIN "
           "CREATE TABLE authconfig (ldapConfig VARCHAR(4096) NOT NULL, proxycred VARBINARY(512), "
           "modifytime DATETIME NOT NULL DEFAULT GETDATE()) END";
  }
  return "CREATE TABLE IF NOT EXISTS authconfig (ldapConfig VARCHAR(4096) NOT NULL, proxycred "
         "VARBINARY(512), modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE "
         "CURRENT_TIMESTAMP)";
}

std::string CreateAuthRolesTable(DatastoreType d) {
  // Both dialects accept these column types, so one list serves both. ListRoles reads the columns
  // by position, so their order matters, and the key on adminName is what makes InsertRole fail
  // for a second row of the same name.
  const std::string columns =
      "authroles (adminName VARCHAR(128) NOT NULL, adminDN VARCHAR(256) NOT NULL, role "
      "VARCHAR(32) NOT NULL, objectType VARCHAR(10) NOT NULL, PRIMARY KEY (adminName))";
  if (d == kMsSql) {
    return "IF NOT EXISTS (SELECT * FROM sysobjects WHERE name='authroles' AND xtype='U') BEGIN "
           "CREATE TABLE " +
           columns + " END";
  }
  return "CREATE TABLE IF NOT EXISTS " + columns;
}

namespace {

// What an operation on a handle without an open pool fails with, as its first statement would.
const platform::Err& NoPool() {
  static const platform::Err err = platform::NewError("sql: database is closed");
  return err;
}

}  // namespace

SqlDb& Instance() {
  static SqlDb instance;
  return instance;
}

sqldb::DatastoreType SqlDb::dbType() const {
  std::lock_guard lock(mu_);
  return dbType_;
}

std::pair<DatastoreType, std::shared_ptr<sqldb::Db>> SqlDb::Current() {
  std::lock_guard lock(mu_);
  // The copied shared_ptr keeps the Db object alive for the caller even when Init swaps the pool
  // meanwhile; a statement started after that swap fails because the pool is closed.
  return {dbType_, db_};
}

platform::Err SqlDb::Init() {
  std::lock_guard lock(mu_);
  auto target = sqldb::CreateDatabase(
      sqldb::kAdbBuilder, qlog::LogFields{qlog::kModAuth, qlog::kOpInit},
      {"Error while getting database config: %s", "Failed to open a database connection. %v",
       "Unable to create Database QELCore, %v"},
      &dbType_);
  // Nothing has touched db_ yet, so after a failure here the pool of an earlier Init goes on
  // serving.
  if (!target) return target.error();
  // The pool this replaces is closed; statements running on it finish first.
  if (db_) platform::IgnoreError(db_->Close(), "the pool being replaced goes either way");
  // Cleared before the open, so that a failed open leaves no pool and later calls report NoPool.
  db_.reset();
  auto pool = sqldb::Open(target->driver, target->config);
  if (!pool) {
    qlog::LogFields{qlog::kModAuth, qlog::kOpInit, pool.error()}.Errorf(
        "Error opening database [QELCore]. %v\n", pool.error());
    return pool.error();
  }
  db_ = *pool;
  sqldb::ApplyPoolLimits(*db_);
  if (platform::Err err = db_->Ping()) {
    qlog::LogFields{qlog::kModAuth, qlog::kOpInit, err}.Errorf(
        "Error opening database [QELCore]. %v\n", err);
    // db_ stays set but closed. Later calls then fail with the closed-database error until another
    // Init succeeds.
    platform::IgnoreError(db_->Close(), "the ping's failure is the one returned");
    return err;
  }
  // Each statement travels with its own log message. They run in order and the first failure ends
  // Init; tables created before it remain, and the next Init passes over them because every
  // statement tests for existence.
  const std::pair<std::string, const char*> tables[] = {
      {CreateAuthJwtTable(dbType_), "Error creating Auth JWT Table. %v\n"},
      {CreateAuthConfigTable(dbType_), "Error creating Auth Config Table. %v\n"},
      {CreateAuthRolesTable(dbType_), "Error creating Auth Roles Table. %v\n"},
  };
  for (const auto& [statement, message] : tables) {
    auto r = db_->Exec(statement);
    if (!r) {
      qlog::LogFields{qlog::kModAuth, qlog::kOpInit, r.error()}.Errorf(qlog::FormatString(message),
                                                                       r.error());
      platform::IgnoreError(db_->Close(), "the statement's failure is the one returned");
      return r.error();
    }
  }
  return nullptr;
}

platform::Err SqlDb::InsertRole(const std::string& name, const std::string& dn,
                                const std::string& object_type, const std::string& role) {
  // The table has no constraint on role, so this is where the three values are enforced. The
  // comparison is case-sensitive: "RootAdmin" is refused before any statement runs.
  if (role != "rootadmin" && role != "executeadmin" && role != "readadmin") {
    return vxterr::New(vxterr::ErrInvalidRoleType, "Invalid Role specified:" + role);
  }
  auto [dialect, db] = Current();
  // Lower-casing makes the primary key ignore case: "Admin" and "ADMIN" both become "admin", and
  // the second insert fails. Role and object type are stored as given.
  auto r =
      db ? db->Exec(
               "INSERT INTO authroles (adminName, adminDN, role, objecttype) VALUES(?, "
               "?, ?, ?)",
               {platform::UnicodeToLower(name), platform::UnicodeToLower(dn), role, object_type})
         : platform::Result<sqldb::ExecResult>(platform::Fail(NoPool()));
  if (r) return nullptr;
  const sqldb::DriverError* d = sqldb::AsDriverError(r.error());
  // 1062 is MySQL's number for a duplicate entry. Numbers belong to one server type, hence the
  // dialect test; a duplicate on MS SQL Server ends as ErrInternalError below.
  if (dialect == sqldb::kMySQL && d && d->Number() == 1062) {
    return vxterr::New(vxterr::ErrDuplicateRole, "Add role failed, Duplicate entry found",
                       r.error());
  }
  return vxterr::New(vxterr::ErrInternalError, "Add role failed", r.error());
}

std::pair<std::vector<AdminRole>, platform::Err> SqlDb::ListRoles() {
  auto [dialect, db] = Current();
  auto rows = db ? db->Query("select * from authroles")
                 : platform::Result<sqldb::Rows>(platform::Fail(NoPool()));
  if (!rows) {
    return {{}, vxterr::New(vxterr::ErrInternalError, "Failed to list Roles", rows.error())};
  }
  std::vector<AdminRole> roles;
  platform::Err scan_err;
  while (rows->Next()) {
    AdminRole r;
    // A NULL in one of these string columns is a scan error. If the second of two rows has a NULL
    // adminDN, the loop stops there and the caller gets one role beside ErrDBAccessFailed.
    if ((scan_err = rows->Scan(r.AdminName, r.AdminDN, r.Role, r.ObjectType))) break;
    roles.push_back(std::move(r));
  }
  // Next() also returns false when fetching breaks off, so Err() is asked before the list counts
  // as complete.
  if (scan_err || rows->Err()) {
    auto err = vxterr::New(
        vxterr::ErrDBAccessFailed,
        "Failed to list roles, error encountered while scanning for roles from DB", scan_err);
    qlog::LogFields{qlog::kModAuth, qlog::kOpUserRoles, err}.Error(platform::Err(err));
    return {std::move(roles), err};
  }
  return {std::move(roles), nullptr};
}

platform::Result<std::optional<LDAPConfig>> SqlDb::GetLdapConfigDB() {
  auto [dialect, db] = Current();
  auto rows = db ? db->Query("select ldapConfig, proxycred from authconfig")
                 : platform::Result<sqldb::Rows>(platform::Fail(NoPool()));
  auto read_failed = [](platform::Err cause) {
    return platform::Fail(vxterr::New(vxterr::ErrInternalError,
                                      "failed to read ldapconfig from database", std::move(cause)));
  };
  if (!rows) return read_failed(rows.error());
  // An empty table is a success without a value, so that a caller can tell "not configured yet"
  // from a failed read.
  if (!rows->Next()) return std::optional<LDAPConfig>();
  std::string text;
  // Optional because a row is inserted without proxycred, which stays NULL until a credential is
  // written; scanning NULL into a plain string would fail.
  std::optional<std::string> cred;
  if (platform::Err err = rows->Scan(text, cred)) return read_failed(err);
  LDAPConfig config;
  if (platform::Err err = platform::JsonDecode(text, config)) {
    return platform::Fail(
        vxterr::New(vxterr::ErrInternalError, "Failed to unmarshal ldapconfig from database", err));
  }
  // A second row is only logged. The first one, already decoded, is still returned.
  if (rows->Next()) {
    // The log text that readers of the log match, misspelling and doubled "found" included.
    qlog::LogFields{qlog::kModAuth, qlog::kOpGet}.Errorf(
        "Found multiple LDAP configurtion entries found in DB. It should only be one: %v",
        platform::Err());
  }
  // The column decides the credential, whatever the JSON text held under proxyCred; NULL becomes
  // an empty string.
  config.ProxyCred = cred.value_or("");
  return std::optional<LDAPConfig>(std::move(config));
}

platform::Err SqlDb::UpdateLdapConfigDB(const LDAPConfig& config) {
  // Held across the query and the writes, so two updates in this process can't both find the table
  // empty and both insert.
  std::lock_guard lock(mu_);
  auto fail = [](platform::Err cause) -> platform::Err {
    qlog::LogFields{qlog::kModAuth, qlog::kOpModify, cause}.Errorf(
        "Failed to set LdapConfig database:%v\n", cause);
    return vxterr::New(vxterr::ErrInternalError, "Failed to set LdapConfig database", cause);
  };
  if (!db_) return fail(NoPool());
  auto existing = db_->Query("select ldapConfig from authconfig");
  if (!existing) return fail(existing.error());
  const std::string json = platform::JsonEncode(config);
  LDAPConfig shown = config;
  shown.ProxyCred.clear();  // the credential never reaches the log
  qlog::LogFields{qlog::kModAuth, qlog::kOpModify}.Debugf("output: ldapconfig:%v",
                                                          platform::JsonEncode(shown));
  const bool mssql = dbType_ == kMsSql;
  const char* write;
  // Only the presence of a row matters here; it selects update or insert. TOP(1) and "limit 1" are
  // the two dialects' ways to change at most one row.
  if (existing->Next()) {
    write = mssql ? "UPDATE TOP(1) authconfig SET ldapconfig=?, modifytime=GETDATE()"
                  : "UPDATE authconfig SET ldapconfig=? limit 1";
  } else {
    write = mssql ? "insert into authconfig (ldapconfig, modifytime) values(?, GETDATE())"
                  : "insert into authconfig (ldapconfig) values(?)";
  }
  if (auto r = db_->Exec(write, {json}); !r) return fail(r.error());
  // An empty credential means "leave the stored one", not "erase it". This is a second statement
  // without a transaction, so when it fails the JSON written above stays in place.
  if (!config.ProxyCred.empty()) {
    auto r = db_->Exec(mssql ? "UPDATE authconfig SET proxycred=?, modifytime=GETDATE()"
                             : "UPDATE authconfig SET proxycred=?",
                       {sqldb::Value::Bytes(config.ProxyCred)});
    if (!r) return fail(r.error());
  }
  return nullptr;
}

}  // namespace adb
