#pragma once

// The database connection settings shared by the schema packages and the database check: where
// the address, user, password and TLS files come from, the dialect rule, the connection records
// with and without a database (one builder with options per package), the host switch, the
// MySQL TLS profile "custom", the create-database statement and the pool limits.
//
// A package opens its pooled handle as below; the two that create "QELCore" run these steps
// through CreateDatabase (create_database.h):
//   auto info = sqldb::getDBInfo();                 // dialect, address, user, password
//   auto sec = sqldb::GetDBSecureInfo();            // switch and the three file paths
//   auto server = sqldb::getConnectionString(sqldb::kAdbBuilder, info->dialect, info->uri,
//                                            info->user, info->password, *sec);
//   if (sqldb::UsesTLSProfile(*sec, info->uri)) {
//     auto profile = sqldb::RegisterCustomTLS(*sec);  // logs its own failures
//     server->tls = *profile;                          // each handle carries its own copy
//   }
//   auto first = sqldb::Open(sqldb::getDriverName(info->dialect), *server);  ...

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/sqldb/sqldb.h"
#include "shared/platform/text/error.h"

namespace sqldb {

inline constexpr char kDatabaseName[] = "QELCore";
inline constexpr char kTLSProfileName[] = "custom";

// 1 (MS SQL Server) when the address holds no ":", else 0. An empty address is dialect 1.
DatastoreType DialectOf(std::string_view address);
// "mysql" for 0, "mssql" for 1.
std::string getDriverName(DatastoreType dialect);
// The statement that creates the database when it is missing; the name goes in verbatim.
std::string getCreateDBQuery(DatastoreType dialect, std::string_view name);

struct DBCreds {
  std::string uri;
  std::string user;
  std::string password;
};
// The address, user and password, from the environment or the stored parameters by the
// configuration-service mark. Failure: "ErrInitDBFailed" "Failed to get DB details".
platform::Result<DBCreds> GetDBCreds();

struct DBSecureInfo {
  std::string secure;  // TLS is on exactly when this is "yes"
  std::string ca;
  std::string cert;
  std::string key;
};
// The TLS switch and the CA, client certificate and client key paths (each through fixPath); a
// failed read is returned as it is.
platform::Result<DBSecureInfo> GetDBSecureInfo();
// The stored extra connection items ("dbconnparam").
platform::Result<std::string> GetDBConnParam();
// A stored path with "qel_prefixes/letc_qel" replaced by "qel", written back to the parameter
// when it held "qel_prefixes".
std::string fixPath(std::string_view path, std::string_view param);

struct DBInfo {
  DatastoreType dialect = kMySQL;
  std::string uri;
  std::string user;
  std::string password;
};
// GetDBCreds with the dialect of the address.
platform::Result<DBInfo> getDBInfo();

// What each package's copy of the builders does.
struct Builder {
  bool host_switch;  // the data-service schema: connect by address when CONNECT_DB_USING_IP
  bool conn_param;   // reads and applies the stored extra connection items
};
inline constexpr Builder kAdbBuilder{false, true};
inline constexpr Builder kVxtsqlBuilder{true, true};
inline constexpr Builder kMdbBuilder{false, true};
inline constexpr Builder kCheckBuilder{false, false};

// The connection at the server level (no database) and with a database. MySQL family: host and
// port from the address, TLS profile "custom" named when the switch is "yes" (the caller
// attaches it). MS SQL Server: the address items (server, port and known driver items), the
// stored extra items, and encryption with the settings' CA file when the switch is "yes".
// Extra items are name=value pairs separated by ";", matched against a known list; an item that
// would change the server, port, user, password or database, weaken TLS, or that is not known
// is refused, as is an address that cannot be read.
platform::Result<ConnConfig> getConnectionString(const Builder& b, DatastoreType dialect,
                                                 std::string_view uri, std::string_view user,
                                                 std::string_view password,
                                                 const DBSecureInfo& secure);
platform::Result<ConnConfig> getDBConnectionString(const Builder& b, DatastoreType dialect,
                                                   std::string_view uri, std::string_view user,
                                                   std::string_view password,
                                                   std::string_view database,
                                                   const DBSecureInfo& secure);

// The address with its host replaced by its first IPv4 address (an IPv6 one when it has none,
// in brackets for dialect 0); MS SQL keeps only its server and port items. A name that does not
// resolve is logged and the address is kept. An address without the parts fails.
platform::Result<std::string> switchHostNameWithIp(std::string_view address, DatastoreType dialect);
// Resolves a host name to its addresses: a stand-in for the system resolver (hooks.h).
using Resolver = std::function<platform::Result<std::vector<std::string>>(std::string_view)>;

// Whether a handle needs the TLS profile: the switch exactly "yes" and a MySQL-family address.
bool UsesTLSProfile(const DBSecureInfo& secure, std::string_view uri);
// Builds the profile from the CA file (at least one certificate), the client key pair and the
// TLS settings' version limits, logging each failure as the settings do, and registers it as
// "custom"; the caller puts the returned copy in the handles it opens, so users that register
// at the same time never connect with each other's files. The host name is checked unless
// CONNECT_DB_USING_IP is "yes".
platform::Result<TLSProfile> RegisterCustomTLS(const DBSecureInfo& secure);
// The profile last registered under the name.
std::optional<TLSProfile> RegisteredTLSProfile(std::string_view name);

// Connections live at most 300 s; at most 10 idle and 150 open connections.
void ApplyPoolLimits(Db& db);

}  // namespace sqldb
