#pragma once

// The whole-configuration apply: one request checks every dependency it names and the
// directory login, installs the certificate files, creates the QEL key on the first
// configuration (or reconciles the stored copies of the existing one), stores a changed
// database password encrypted, writes the database and dependency settings, opens the
// authentication database, applies the directory configuration, records the first root
// administrator and rewrites three keys of the host configuration file.

#include <mutex>
#include <string>
#include <string_view>

#include "config/common/db_fields.h"
#include "shared/platform/json/json.h"
#include "shared/platform/text/error.h"

namespace common {

// The body of the whole-configuration route; certificate, key and CA values are host paths.
struct UpdateAllRequest : DbFields {
  std::string KafkaUri;
  std::string KafkaSecureMode;
  std::string OsUri;
  std::string OsSecureMode;
  std::string ZkUri;
  std::string LdapAdminDn;
  std::string LdapHost;
  std::string LdapPass;
  std::string LdapServerCtx;
  std::string ClusterEnabled;
  std::string QelServerCert;
  std::string QelServerKey;
  std::string QelCaCert;
  std::string DbConnString;
  std::string GatewayServer;
  std::string DomainNames;
  std::string HostAddress;
  template <class V>
  void Fields(V& v) {
    v("kafka_uri", KafkaUri);
    v("kafka_secure_mode", KafkaSecureMode);
    v("os_uri", OsUri);
    v("os_secure_mode", OsSecureMode);
    DbFields::Fields(v);
    v("zk_uri", ZkUri);
    v("ldap_admin_dn", LdapAdminDn);
    v("ldap_host", LdapHost);
    v("ldap_pass", LdapPass, platform::kJsonSecret);
    v("ldap_server_ctx", LdapServerCtx);
    v("cluster_enabled", ClusterEnabled);
    v("qelservercert", QelServerCert);
    v("qelserverkey", QelServerKey);
    v("qelcacert", QelCaCert);
    v("db_conn_string", DbConnString);
    v("gatewayserver", GatewayServer);
    v("domain_names", DomainNames);
    v("host_address", HostAddress);
  }
};

// What the handler passes to UpdateALL beside the three certificate paths and the
// coordination-store address.
struct UpdateAllParams {
  std::string OsUri;
  std::string OsSecureMode;
  std::string KafkaUri;
  std::string KafkaSecureMode;
  std::string LdapHost;
  std::string LdapAdminDn;
  std::string LdapPass;
  std::string LdapServerCtx;
  std::string DbUri;
  std::string DbUser;
  std::string DbPass;
  std::string DbSecure;
  std::string DbClientCA;
  std::string DbClientCert;
  std::string DbClientKey;
  std::string DbConnString;
  std::string ClusterEnabled;
  std::string GatewayServer;
  std::string DomainNames;
  std::string HostAddress;
};

UpdateAllParams ParamsOf(const UpdateAllRequest& req);

// The whole-configuration apply. Values that go into the environment (zk_uri, db_uri, db_user,
// db_pass) or the host configuration file (zk_uri, db_secure, db_client_ca) holding NUL, CR or
// LF, or longer than 4,096 bytes, are refused with "ErrInvalidInput" before anything is set, so
// a request can neither add lines to the file nor keep later programs from starting. Runs under
// ConfigurationLock(): a second request waits for the first. Checks, key handling, the database and
// the directory stop at their first failure; failed parameter writes and host-file rewrites are
// logged, the rest still runs, and the call then fails with the plain error "Failed updating the
// config parameters". Nothing is rolled back.
platform::Err UpdateALL(std::string_view ca_file, std::string_view cert_file,
                        std::string_view key_file, std::string_view zk_uri,
                        const UpdateAllParams& params);

// Opens the authentication database (creating its tables when missing).
platform::Err InitADB();

// Rewrites every line of the host configuration file that contains key (anywhere, case
// sensitive: comments and longer names count) as "key = value", the rest unchanged; a key no
// line contains is not added. The file is read whole (a read failure, a missing file included,
// is returned and nothing is written) and replaced whole, keeping its mode.
platform::Err updateQelConfigFile(std::string_view key, std::string_view value);
platform::Err updatezkuri(std::string_view value);

// The directory part of a path, up to and including its last "/" ("" when it has none).
std::string DirectoryPart(std::string_view path);

// The name of the first root administrator: the text between the first and the second "=" of
// the DN's part before its first "," ("cn=admin,o=org" gives "admin"; nothing is trimmed). A
// first part without "=" is "ErrInvalidInput" "Invalid administrator DN".
platform::Result<std::string> AdminRoleName(std::string_view dn);

// The lock that whole-configuration requests, the database-credential updates and the
// configuration read-back run under: they share the certificate-pass flag, the key state,
// "ZK_URI", the stored parameters they write and the shared coordination-store connection, which
// the read-back drops.
std::unique_lock<std::mutex> ConfigurationLock();

}  // namespace common
