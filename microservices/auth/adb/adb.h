#pragma once

// The authentication database: the tables authjwt, authconfig and authroles in "QELCore", the
// stored directory configuration and the administrators with their roles.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "microservices/common/db/sqldb/sqldb.h"
#include "shared/platform/json/gotime.h"
#include "shared/platform/text/error.h"
#include "shared/platform/text/format.h"

namespace adb {

// The directory configuration, stored as compact JSON in authconfig.ldapConfig.
struct LDAPConfig {
  std::string Host;
  std::string ProxyDN;
  std::string ProxyCred;                                 // a credential blob: raw bytes
  std::optional<std::vector<std::string>> LoginContext;  // null when there is no list
  std::string ServerContext;
  std::string ConfigServer;
  platform::Time ProxyPassCh;

  template <class V>
  void Fields(V& v) {
    v("host", Host);
    v("proxyDN", ProxyDN);
    v("proxyCred", ProxyCred);
    v("loginContext", LoginContext);
    v("serverContext", ServerContext);
    v("configServer", ConfigServer);
    v("ProxyPassCh", ProxyPassCh);
  }
  // The credential is never printed.
  void FmtFields(platform::FmtRecord& r) const {
    r("Host", Host);
    r("ProxyDN", ProxyDN);
    r("LoginContext", LoginContext.value_or(std::vector<std::string>{}));
    r("ServerContext", ServerContext);
    r("ConfigServer", ConfigServer);
    r("ProxyPassCh", ProxyPassCh.String());
  }
};

// An administrator: one authroles row.
struct AdminRole {
  std::string AdminName;
  std::string AdminDN;
  std::string Role;  // "readadmin", "executeadmin" or "rootadmin"
  std::string ObjectType;

  void FmtFields(platform::FmtRecord& r) const {
    r("AdminName", AdminName);
    r("AdminDN", AdminDN);
    r("Role", Role);
    r("ObjectType", ObjectType);
  }
};

class SqlDb {
 public:
  // Connects, creates "QELCore" and the three tables when missing, and leaves the handle on a
  // new pool (the previous one is closed).
  platform::Err Init();
  // Records an administrator (name and DN lower-cased).
  platform::Err InsertRole(const std::string& name, const std::string& dn,
                           const std::string& object_type, const std::string& role);
  // The administrators; beside a failure, the rows read before it.
  std::pair<std::vector<AdminRole>, platform::Err> ListRoles();
  // The stored configuration, or none when there is no row.
  platform::Result<std::optional<LDAPConfig>> GetLdapConfigDB();
  platform::Err UpdateLdapConfigDB(const LDAPConfig& config);

  sqldb::DatastoreType dbType() const;

 private:
  // The dialect and the pool, taken under the lock.
  std::pair<sqldb::DatastoreType, std::shared_ptr<sqldb::Db>> Current();

  mutable std::mutex mu_;
  sqldb::DatastoreType dbType_ = sqldb::kMySQL;
  std::shared_ptr<sqldb::Db> db_;
};

// The process's handle, created empty on first use.
SqlDb& Instance();

// The statement texts, by dialect.
std::string CreateAuthJwtTable(sqldb::DatastoreType d);
std::string CreateAuthConfigTable(sqldb::DatastoreType d);
std::string CreateAuthRolesTable(sqldb::DatastoreType d);

}  // namespace adb
