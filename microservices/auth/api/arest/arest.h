#pragma once

// The directory configuration: the attribute "qelhost-info" on the directory's server context
// (a small JSON document naming the configuration server), the stored directory configuration,
// the default agent and scan settings that point the product's agents at the configuration
// server, and the process's directory state (trust pool, the configuration last stored, its
// proxy credential decrypted).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/auth/adb/adb.h"
#include "shared/platform/text/error.h"
#include "shared/qldap/conn.h"
#include "shared/vxterr/codes.h"

namespace arest {

// The attribute on the server-context entry and its document.
inline constexpr std::string_view kQelHostAttribute = "qelhost-info";
struct QuilContextInfo {
  std::vector<std::string> ConfigServers;
  template <class V>
  void Fields(V& v) {
    v("ConfigServers", ConfigServers);
  }
};

// The port a configuration-server address without one gets.
inline constexpr std::string_view kConfigServerPort = "8343";
// The configuration server's address as published: server, with ":8343" appended when it has
// no ":" ("10.1.2.3" -> "10.1.2.3:8343"; "10.1.2.3:9000" unchanged).
std::string ConfigServerAddress(std::string_view server);

// The modify operations of WriteToQuilContext; any other number replaces as 1 does.
inline constexpr int kAddAttribute = 0;
inline constexpr int kReplaceAttribute = 1;
inline constexpr int kDeleteAttribute = 2;

// Loads the certificates of ca_file as the trust pool of the directory connections below
// (until the first call: the host's bundle of trust anchors), read with platform::ReadNamedFile.
// A file that cannot be read is its read error, the pool stays as it was; a file without
// certificates gives an empty pool, with which every handshake fails.
platform::Err SetCAcertTLS(std::string_view ca_file);

// Under a host root only (QEL_HOST_ROOT: tests and local runs), this variable may name a
// directory time-out shorter than 60 s, in milliseconds, so that a test of a directory that
// never answers need not wait a minute.
inline constexpr std::string_view kDirectoryTimeoutEnv = "QEL_DIRECTORY_TIMEOUT_MS";

// TLS settings for a directory at host ("host:port"): the pool, the host up to its first colon
// as the name the server's certificate must hold, the TLS version limits of the settings file
// (read at this call), and the time-out of the connection and of each request on it (60 s).
qldap::DialOptions DirectoryDialOptions(qldap::TrustPool pool, std::string_view host);

// Connects to host over TLS with the trust pool of SetCAcertTLS (60 s at most). Failure:
// "ErrInternalError" "Failed to connect to ldap server" with the connection error as cause.
platform::Result<std::shared_ptr<qldap::Conn>> dial(std::string_view host);

// The error code of a directory failure: "ErrReloginRequired" for a lost connection (the
// client's network error 200 whose text holds "connection closed"), "ErrInvalidDN" for 32 (no
// such object), "ErrAccessDenied" for 50 (insufficient access rights), "ErrInternalError" for
// everything else, including errors that are not the directory's.
vxterr::ErrorCodeT mapLdapErrCode(const platform::Err& err);

// One modify request on dn through conn: op kAddAttribute adds the value, kDeleteAttribute
// removes the attribute with all its values, any other op replaces its values with the value.
// Failure: an error coded by mapLdapErrCode, message "Failed to update <dn> ", the directory's
// error as cause. A missing or closed connection fails as a lost one.
platform::Err WriteToQuilContext(int op, std::string_view dn, std::string_view attribute,
                                 std::string_view value, const std::shared_ptr<qldap::Conn>& conn);

// Applies a directory configuration over the bound administrator connection conn. From config
// only Host, ServerContext and ConfigServer are read (each may be empty); the rest of the stored
// configuration is carried over.
//   - Host: must accept a TLS connection (else "ErrInputError" "Couldn't connect to specified
//     ldap host:<host>", nothing written); becomes the parameter "ldaphost".
//   - ConfigServer: its address (ConfigServerAddress) goes into the default agent and scan
//     records, the data-scale node and the stored configuration.
//   - ServerContext: a context other than the stored one moves the attribute there (it is
//     deleted from the old context, which may be gone from the directory); the same one, or a
//     first one, has the attribute replaced; with neither context nor configuration server the
//     attribute is only added where missing. A context given becomes "ldapserverctx".
// The stored configuration is updated last, only when something changed, and the directory
// state refreshed from it. Failures: "ErrAccessDenied" "Failed to configure, user doesn't have
// sufficient rights" when the administrator may not change a context, the coded directory
// error of a replace or delete (for example "ErrInvalidDN", "ErrReloginRequired"),
// "ErrConfigWriteFailed" for a parameter, the stores' own coded errors, and "ErrInternalError"
// "Failed to update LDAP config" around an uncoded failure. What was written before a failure
// stays written.
platform::Err UpdateLdapConfig(const std::shared_ptr<qldap::Conn>& conn,
                               const adb::LDAPConfig& config);

// Refreshes the directory state from a stored configuration: a copy without the proxy
// credential, the credential decrypted with the QEL key (a failure is only logged), and the TLS
// settings for its host. Returns no error.
platform::Err updateGlobAuthConf(const adb::LDAPConfig& config);

}  // namespace arest
