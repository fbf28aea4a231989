#include "config/api/configrest/routes.h"

#include "config/api/configrest/handlers.h"
#include "microservices/common/api/rest/context.h"
#include "microservices/common/api/rest/errors.h"
#include "microservices/common/api/rest/trace.h"
#include "shared/platform/os/caller.h"
#include "shared/qjwt/client/client.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/qzk.h"

namespace configrest {

namespace {

using enum TokenStep;
using enum ChainKind;

constexpr ChainKind kT = kTraceOutside;
constexpr ChainKind kC = kContextOutside;

// The scopes of one request's handler.
//
// The coordination-store calls of one request count as arrived when the request began: once the
// store could not be reached, the request's later calls fail with that error at once instead of
// dialling again, and a request that waited behind another for the same dead address takes that
// one's failure. So a request waits for one attempt sequence at most per address.
//
// The request's client is the caller of the handler's thread: work done for it alone (a
// directory operation) ends once the client has gone.
rest::HandlerFunc RequestScopes(rest::HandlerFunc handler) {
  return [handler = std::move(handler)](rest::ResponseWriter& w, rest::Request& r) {
    qzk::ConnectScope scope;
    platform::CallerScope caller([&r] { return r.ClientGone(); });
    return handler(w, r);
  };
}

}  // namespace

const std::vector<RouteRow>& RouteTable() {
  static const std::vector<RouteRow> kTable = {
      // clang-format off
      {1, "ConfigureDependency", "/api/v1/config/configdependency", configuredependency, kAccess, kT},
      {2, "ValidateCerts", "/api/v1/config/validatecerts", validatecerts, kAccess, kT},
      {3, "ValidateDependency", "/api/v1/config/validatedependency", validatedependency, kAccess, kT},
      {4, "ValidateLdapCreds", "/api/v1/config/validateldapcreds", validateldapcreds, kNone, kT},
      {5, "ConfigureQEL", "/api/v1/config/configureqel", configureqel, kAccess, kT},
      {6, "LoadDockerImages", "/api/v1/config/loaddockerimages", loaddockerimages, kAccess, kT},
      {7, "StartQelServices", "/api/v1/config/startqelservices", startqelservices, kAccess, kT},
      {8, "GetLocalIp", "/api/v1/config/getlocalip", getlocalip, kAccess, kT},
      {9, "getQelConfiguration", "/api/v1/config/getqelconfiguration", getQelConfiguration, kAccess, kT},
      {10, "CreateChainCerts", "/api/v1/config/createchaincerts", CreateChainCerts, kAccess, kT},
      {11, "RegisterScaleWithQEL", "/api/v1/config/createservercerts", Noop, kAccess, kT},
      {12, "RegisterScaleWithQEL", "/api/v1/config/registerscalewithqel", RegisterScaleWithQEL, kNone, kT},
      {13, "RestartService", "/api/v1/config/restartservice", restartService, kAccess, kT},
      {14, "EnableDisableService", "/api/v1/config/enabledisableservice", enableDisableService, kAccess, kT},
      {15, "CheckServiceStatus", "/api/v1/config/checkservicestatus", checkServiceStatus, kNone, kT},
      {16, "ReadQELConfigStatus", "/api/v1/config/qelconfigstatus", ReadQELConfigStatus, kNone, kC},
      {17, "ReadDetailedQELConfigStatus", "/api/v1/config/qeldetailedconfigstatus", ReadDetailedQELConfigStatus, kAccess, kC},
      {18, "UpdateConfigStatus", "/api/v1/config/qelconfigupdate", UpdateConfigStatus, kAccess, kC},
      {19, "InitializeKeysAndDB", "/api/v1/config/initializekeysanddb", InitializeKeysAndDB, kAccess, kC},
      {20, "GetServerCertsFromQEL", "/api/v1/config/getservercertsfromqel", RegisterScaleServer, kAccess, kC},
      {21, "UpdateConfigurationFileOnScale", "/api/v1/config/updatescaleconfig", UpdateConfigurationFileOnScale, kAccess, kC},
      {22, "SetDataScaleConfigOnZK", "/api/v1/config/setdatascaleconfig", SetDataScaleConfigOnZK, kAccess, kC},
      {23, "RunActivateScript", "/api/v1/config/runactivatescript", RunActivateScript, kAccess, kC},
      {24, "RunDockerSubenetScript", "/api/v1/config/rundockersubnetscript", RunDockerSubenetScript, kAccess, kC},
      {25, "RunHAActivateScript", "/api/v1/config/runactivatehascript", RunHAActivateScript, kAccess, kC},
      {26, "HealthCheck", "/api/v1/config/healthcheck", HealthCheck, kNone, kC},
      {27, "Autofix", "/api/v1/config/autofix", Autofix, kAdminOrCert, kC},
      {28, "CheckQELLdapAttribute", "/api/v1/config/ldapattribute", SearchForQELAttributeInContext, kAccess, kC},
      {29, "UpdateDbCreds", "/api/v1/config/updatedbcreds", UpdateDbCreds, kAccess, kC},
      {30, "UpdateDBConnParam", "/api/v1/config/updatedbconnparam", UpdateDBConnParam, kAccess, kC},
      {31, "CheckInfraNodes", "/api/v1/config/checkinfranodes", CheckInfraNodes, kNone, kC},
      {32, "ListIpAddresses", "/api/v1/config/ips", ListIPAddressess, kAccess, kC},
      {33, "UpdatePrefixPath", "/api/v1/config/updateprefixpath", UpdatePrefixPath, kAccess, kC},
      {34, "UpdatePrefixPathZK", "/api/v1/config/updateprefixpathinzk", UpdatePrefixPathInZK, kAccess, kC},
      {35, "RefUserAuthToken", "/api/v1/config/refreshauthtoken", RefUserAuthToken, kRefresh, kC},
      {36, "RefUserRefToken", "/api/v1/config/refreshrefreshtoken", RefUserRefToken, kRefresh, kC},
      {37, "DoesPathExist", "/api/v1/config/doespathexist", DoesPathExist, kAccess, kC},
      {38, "PrepareForK3sHA", "/api/v1/config/preparefork3sha", PrepareForK3sHA, kAdminOrCert, kC},
      {39, "LeaveSwarmAndActivateK3s", "/api/v1/config/leaveswarmactivatek3s", LeaveSwarmAndActivateK3s, kAdminOrCert, kC},
      {40, "EnableK3s", "/api/v1/config/enablek3s", EnableK3s, kAdminOrCert, kC},
      {41, "StartK3s", "/api/v1/config/startk3s", StartK3s, kAdminOrCert, kC},
      {42, "IsDataMigratedToOS", "/api/v1/config/isdatamigrated", IsDataMigrateToOS, kNone, kC},
      // clang-format on
  };
  return kTable;
}

bool HoldsSecrets(int number) {
  switch (number) {
    case 1:   // the dependency's password
    case 3:   // the database password
    case 4:   // the directory password
    case 5:   // the database and directory passwords
    case 12:  // the scale server's key
    case 19:  // 19 and 21: the addresses of the installation's servers
    case 21:
    case 29:  // the database password
    case 35:  // the refresh and access tokens
    case 36:
      return true;
    default:
      return false;
  }
}

std::vector<rest::Adapter> ChainAdapters(TokenStep token, ChainKind chain, rest::TraceForm form) {
  std::vector<rest::Adapter> adapters;
  if (token == kAccess) {
    adapters.push_back(qjwtclient::ValidateAuthenticationToken(qjwt::KeyStoreCertificate));
  } else if (token == kRefresh) {
    adapters.push_back(qjwtclient::ValidateRefreshToken(qjwt::KeyStoreCertificate));
  } else if (token == kAdminOrCert) {
    adapters.push_back(qjwtclient::ValidateAdminTokenOrClientCert(qjwt::KeyStoreCertificate));
  }
  adapters.push_back(rest::ContextErrorAdapter);
  if (chain == kTraceOutside) {
    adapters.push_back(rest::WithContext);
    adapters.push_back(rest::Logger(form));
  } else {
    adapters.push_back(rest::Logger(form));
    adapters.push_back(rest::WithContext);
  }
  return adapters;
}

std::vector<rest::Route> routesInit() {
  qlog::LogFields lf{qlog::kModArest, qlog::kOpInit};
  lf.Debugf("%s\n", "Initializing Configuration service routes");
  std::vector<rest::Route> routes;
  routes.reserve(RouteTable().size());
  for (const RouteRow& row : RouteTable()) {
    const rest::TraceForm form =
        HoldsSecrets(row.number) ? rest::TraceForm::kQueryOnly : rest::TraceForm::kAll;
    rest::Handler h = rest::Adapt(rest::ErrorHandler(RequestScopes(row.handler)),
                                  ChainAdapters(row.token, row.chain, form));
    routes.push_back({std::string(row.name), "POST", std::string(row.path), std::move(h)});
  }
  return routes;
}

}  // namespace configrest
