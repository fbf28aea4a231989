#pragma once

// The configuration read-back: the stored product configuration as one record, so that a
// client can show or pre-fill what the whole-configuration apply last wrote. No password is
// ever read or answered.

#include <string>
#include <string_view>

#include "shared/platform/text/error.h"

namespace common {

// The body of the read-back route.
struct GetQelConfigRequest {
  std::string ZkUri;
  template <class V>
  void Fields(V& v) {
    v("zk_uri", ZkUri);
  }
};

// The reply of the read-back route.
struct ConfigParams {
  std::string DbUser;
  std::string DbUri;
  std::string DbSecure;
  std::string DbClientCA;
  std::string DbClientCert;
  std::string DbClientKey;
  std::string OsUri;
  std::string OsSecureMode;
  std::string KafkaUri;
  std::string KafkaSecureMode;
  std::string ClusterEnabled;
  std::string GatewayServer;
  std::string LdapAdminDn;
  std::string LdapHost;
  std::string LdapServerContext;
  std::string DomainNames;
  std::string HostAddress;
  template <class V>
  void Fields(V& v) {
    v("db_user", DbUser);
    v("db_uri", DbUri);
    v("db_secure", DbSecure);
    v("db_client_ca", DbClientCA);
    v("db_client_cert", DbClientCert);
    v("db_client_key", DbClientKey);
    v("os_uri", OsUri);
    v("os_secure_mode", OsSecureMode);
    v("kafka_uri", KafkaUri);
    v("kafka_secure_mode", KafkaSecureMode);
    v("cluster_enabled", ClusterEnabled);
    v("gateway_server", GatewayServer);
    v("ldap_admin_dn", LdapAdminDn);
    v("ldap_host", LdapHost);
    v("ldap_server_context", LdapServerContext);
    v("domain_names", DomainNames);
    v("host_address", HostAddress);
  }
};

// Sets "ZK_URI" to zk_uri (one that holds NUL, CR or LF or is longer than 4,096 bytes is
// "ErrInvalidInput" with nothing set or read), reads the 16 parameters and the first gateway server
// of the default agent settings record through the shared coordination-store connection (missing
// parameters are created with their defaults), logs and skips each read that fails, and then drops
// the shared connection on every path, so the next use connects to the addresses then in "ZK_URI".
// Returns the record and the error of the last read that failed. Runs under
// ConfigurationLock(), so it never drops the connection or changes "ZK_URI" in the middle of a
// whole-configuration request.
platform::Result<ConfigParams> ObtainALL(std::string_view zk_uri);

}  // namespace common
