/*
 * Builds one configuration record by running a single read lambda over two tables that pair a
 * stored parameter with its field and log text; the gateway server is looked up between the tables
 * and the host address after them. A read that fails leaves its field empty and replaces the error
 * kept in a shared variable, and the later reads still run. The address is checked before the lock
 * is taken, and the shared connection is dropped only after the last read.
 */
#include "config/common/readback.h"

#include <utility>

#include "config/common/configure.h"
#include "config/common/request_values.h"
#include "shared/platform/os/env.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/agent.h"
#include "shared/qzk/qzk.h"

namespace common {

platform::Result<ConfigParams> ObtainALL(std::string_view zk_uri) {
  if (platform::Err err = CheckRequestValues(ValueRule::kOneLine, {{"zk_uri", zk_uri}})) {
    return platform::Fail(err);
  }
  // Held in a named variable so that the lock lasts to the end of the function, past the reset of
  // the connection.
  auto serial = ConfigurationLock();
  platform::IgnoreError(platform::SetEnv("ZK_URI", zk_uri), "the value passed the check above");

  ConfigParams out;
  platform::Err last;
  // Records the error and returns the log fields carrying it, so a failure can't be logged through
  // this without also counting in the result.
  auto fail = [&last](const platform::Err& err) {
    last = err;
    return qlog::LogFields{qlog::kModQelConfig, qlog::kOpRead, err};
  };
  // The pointer to member lets one lambda fill whichever field a row names; a new parameter needs
  // only a row and its field.
  struct Read {
    std::string_view param;
    std::string ConfigParams::*field;
    qlog::FormatString message;
  };
  const Read first[] = {
      {"dbuser", &ConfigParams::DbUser, "Error obtaining Db user: %v"},
      {"dburi", &ConfigParams::DbUri, "Error obtaining Db uri: %v"},
      {"dbsecure", &ConfigParams::DbSecure, "Error obtaining Db secure flag: %v"},
      {"dbclientca", &ConfigParams::DbClientCA, "Error obtaining Db client CA: %v"},
      {"dbclientcert", &ConfigParams::DbClientCert, "Error obtaining Db client cert: %v"},
      {"dbclientkey", &ConfigParams::DbClientKey, "Error obtaining Db client key: %v"},
      {"osuri", &ConfigParams::OsUri, "Error obtaining Es uri: %v"},
      {"ossecuremode", &ConfigParams::OsSecureMode, "Error obtaining Es secure mode: %v"},
      {"kafkauri", &ConfigParams::KafkaUri, "Error obtaining Kafka uri: %v"},
      {"kafkasecuremode", &ConfigParams::KafkaSecureMode, "Error obtaining Kafka secure mode: %v"},
      {"clusterenabled", &ConfigParams::ClusterEnabled, "Error obtaining cluster enabled info: %v"},
  };
  const Read second[] = {
      {"ldapadmin", &ConfigParams::LdapAdminDn, "Error obtaining ldapadmin dn: %v"},
      {"ldaphost", &ConfigParams::LdapHost, "Error obtaining ldap host: %v"},
      {"ldapserverctx", &ConfigParams::LdapServerContext,
       "Error obtaining ldap server context: %v"},
      {"domainnames", &ConfigParams::DomainNames, "Error obtaining Domain names: %v"},
  };
  auto read = [&](const Read& r) {
    auto value = qzk::GetConfigParam(r.param);
    if (value) {
      out.*r.field = std::move(*value);
    } else {
      fail(value.error()).Errorf(r.message, value.error());
    }
  };

  for (const Read& r : first) read(r);
  if (auto agent = qzk::GetDefaultAgtInfo(); !agent) {
    // An absent or empty server list is no failure: GatewayServer stays empty and no error is
    // recorded.
    fail(agent.error()).Errorf("Error obtaining gateway server: %v", agent.error());
  } else if (const auto& servers = agent->record.GatewayServers; servers && !servers->empty()) {
    out.GatewayServer = servers->front();
  }
  for (const Read& r : second) read(r);
  if (auto value = qzk::GetConfigParam("hostaddress")) {
    out.HostAddress = std::move(*value);
  } else {
    fail(value.error()).Error(value.error());
  }

  qzk::Reset();
  // One failed read is enough to get here. If "dburi" and "ldaphost" both fail, the error of
  // "ldaphost" is returned, as it was read later.
  if (last) return platform::Fail(last);
  return out;
}

}  // namespace common
