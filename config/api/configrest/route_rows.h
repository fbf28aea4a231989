#pragma once

// The rows of the route table, one declaration per route (routes.h says what each column
// means): number, name, path, handler, credential, the token's least role, the chain's order,
// the request record, and, where a route has them, the shared run its calls wait for and
// whether it is the directory login.
//
// The router, the chains, the trace's rule for secrets, the handler slots, the listener's waits,
// the route fuzzer's bodies (fuzz/route_records.cc) and the checks of docs/routes.md
// (routes_doc_test.cc) all come from these rows. A route whose row names an access token needs
// the same role in the access rules (shared/qjwt/access_rules.cc), which routes_test.cc checks.

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "config/api/configrest/handlers.h"
#include "config/api/configrest/routes.h"
#include "config/common/activate.h"
#include "config/common/checks.h"
#include "config/common/configure.h"
#include "config/common/dependency_config.h"
#include "config/common/directory.h"
#include "config/common/health.h"
#include "config/common/host.h"
#include "config/common/k3s.h"
#include "config/common/keys_db.h"
#include "config/common/login.h"
#include "config/common/readback.h"
#include "config/common/scale.h"
#include "config/common/services.h"
#include "config/common/status_file.h"

namespace configrest {
namespace rows {

using enum Credential;
constexpr ChainKind kT = ChainKind::kTraceOutside;
constexpr ChainKind kC = ChainKind::kContextOutside;
constexpr std::string_view kExec = "executeadmin";
constexpr std::string_view kNoRole = "";
constexpr bool kDirectoryLogin = true;

// clang-format off
inline constexpr std::tuple kRouteRows{
    Row(1, "ConfigureDependency", "/api/v1/config/configdependency", configuredependency, kAccess, kExec, kT, Json<common::DependencyRequest>),
    Row(2, "ValidateCerts", "/api/v1/config/validatecerts", validatecerts, kAccess, kExec, kT, Json<common::ValidateCertsRequest>),
    Row(3, "ValidateDependency", "/api/v1/config/validatedependency", validatedependency, kAccess, kExec, kT, Json<common::ValidateDependencyRequest>),
    Row(4, "ValidateLdapCreds", "/api/v1/config/validateldapcreds", validateldapcreds, kNone, kNoRole, kT, Json<common::ValidateLdapRequest>, nullptr, kDirectoryLogin),
    Row(5, "ConfigureQEL", "/api/v1/config/configureqel", configureqel, kAccess, kExec, kT, Json<common::UpdateAllRequest>),
    Row(6, "LoadDockerImages", "/api/v1/config/loaddockerimages", loaddockerimages, kAccess, kExec, kT, NoBody),
    Row(7, "StartQelServices", "/api/v1/config/startqelservices", startqelservices, kAccess, kExec, kT, NoBody),
    Row(8, "GetLocalIp", "/api/v1/config/getlocalip", getlocalip, kAccess, kExec, kT, NoBody),
    Row(9, "getQelConfiguration", "/api/v1/config/getqelconfiguration", getQelConfiguration, kAccess, kExec, kT, Json<common::GetQelConfigRequest>),
    Row(10, "CreateChainCerts", "/api/v1/config/createchaincerts", CreateChainCerts, kAccess, kExec, kT, NoBody),
    Row(11, "RegisterScaleWithQEL", "/api/v1/config/createservercerts", Noop, kAccess, kExec, kT, NoBody),
    // The product key goes, wrapped, only to another server of this product, which proves itself
    // with a certificate that chains to the CA pool.
    Row(12, "RegisterScaleWithQEL", "/api/v1/config/registerscalewithqel", RegisterScaleWithQEL, kClientCert, kNoRole, kT, Json<common::CertInfoReq>),
    Row(13, "RestartService", "/api/v1/config/restartservice", restartService, kAccess, kExec, kT, Json<common::ServiceName>),
    Row(14, "EnableDisableService", "/api/v1/config/enabledisableservice", enableDisableService, kAccess, kExec, kT, Json<common::ServiceName>),
    Row(15, "CheckServiceStatus", "/api/v1/config/checkservicestatus", checkServiceStatus, kNone, kNoRole, kT, Json<common::ServiceName>),
    Row(16, "ReadQELConfigStatus", "/api/v1/config/qelconfigstatus", ReadQELConfigStatus, kNone, kNoRole, kC, NoBody),
    Row(17, "ReadDetailedQELConfigStatus", "/api/v1/config/qeldetailedconfigstatus", ReadDetailedQELConfigStatus, kAccess, kExec, kC, NoBody),
    Row(18, "UpdateConfigStatus", "/api/v1/config/qelconfigupdate", UpdateConfigStatus, kAccess, kExec, kC, Stored<common::ConfigStatusSummary>),
    Row(19, "InitializeKeysAndDB", "/api/v1/config/initializekeysanddb", InitializeKeysAndDB, kAccess, kExec, kC, WholeJson<common::ZkURI>),
    Row(20, "GetServerCertsFromQEL", "/api/v1/config/getservercertsfromqel", RegisterScaleServer, kAccess, kExec, kC, Json<common::ServerCertBundle>),
    Row(21, "UpdateConfigurationFileOnScale", "/api/v1/config/updatescaleconfig", UpdateConfigurationFileOnScale, kAccess, kExec, kC, Json<common::ScaleConfiguration>),
    Row(22, "SetDataScaleConfigOnZK", "/api/v1/config/setdatascaleconfig", SetDataScaleConfigOnZK, kAccess, kExec, kC, Json<common::ScaleDataserverInfo>),
    Row(23, "RunActivateScript", "/api/v1/config/runactivatescript", RunActivateScript, kAccess, kExec, kC, Json<common::ActivateScriptType>),
    Row(24, "RunDockerSubenetScript", "/api/v1/config/rundockersubnetscript", RunDockerSubenetScript, kAccess, kExec, kC, Json<common::NetworkScriptType>),
    Row(25, "RunHAActivateScript", "/api/v1/config/runactivatehascript", RunHAActivateScript, kAccess, kExec, kC, Json<common::ActivateScriptType>),
    Row(26, "HealthCheck", "/api/v1/config/healthcheck", HealthCheck, kNone, kNoRole, kC, NoBody, AwaitHealthRun),
    Row(27, "Autofix", "/api/v1/config/autofix", Autofix, kAdminOrCert, kExec, kC, NoBody, AwaitAutofixRun),
    Row(28, "CheckQELLdapAttribute", "/api/v1/config/ldapattribute", SearchForQELAttributeInContext, kAccess, kExec, kC, Json<common::QelServerContextCheck>),
    Row(29, "UpdateDbCreds", "/api/v1/config/updatedbcreds", UpdateDbCreds, kAccess, kExec, kC, Json<common::DbUpdateRequest>),
    Row(30, "UpdateDBConnParam", "/api/v1/config/updatedbconnparam", UpdateDBConnParam, kAccess, kExec, kC, Json<common::DbUpdateConnParam>),
    Row(31, "CheckInfraNodes", "/api/v1/config/checkinfranodes", CheckInfraNodes, kNone, kNoRole, kC, NoBody),
    Row(32, "ListIpAddresses", "/api/v1/config/ips", ListIPAddressess, kAccess, kExec, kC, NoBody),
    Row(33, "UpdatePrefixPath", "/api/v1/config/updateprefixpath", UpdatePrefixPath, kAccess, kExec, kC, Json<common::InPrePath>),
    Row(34, "UpdatePrefixPathZK", "/api/v1/config/updateprefixpathinzk", UpdatePrefixPathInZK, kAccess, kExec, kC, Json<common::inzk::InPrePath>),
    Row(35, "RefUserAuthToken", "/api/v1/config/refreshauthtoken", RefUserAuthToken, kRefresh, kNoRole, kC, Json<common::RefTokens>),
    Row(36, "RefUserRefToken", "/api/v1/config/refreshrefreshtoken", RefUserRefToken, kRefresh, kNoRole, kC, Json<common::RefTokens>),
    Row(37, "DoesPathExist", "/api/v1/config/doespathexist", DoesPathExist, kAccess, kExec, kC, Json<common::FsPath>),
    Row(38, "PrepareForK3sHA", "/api/v1/config/preparefork3sha", PrepareForK3sHA, kAdminOrCert, kExec, kC, Json<common::MetaProperties>),
    Row(39, "LeaveSwarmAndActivateK3s", "/api/v1/config/leaveswarmactivatek3s", LeaveSwarmAndActivateK3s, kAdminOrCert, kExec, kC, NoBody),
    Row(40, "EnableK3s", "/api/v1/config/enablek3s", EnableK3s, kAdminOrCert, kExec, kC, Json<std::optional<std::vector<std::string>>>),
    Row(41, "StartK3s", "/api/v1/config/startk3s", StartK3s, kAdminOrCert, kExec, kC, NoBody),
    Row(42, "IsDataMigratedToOS", "/api/v1/config/isdatamigrated", IsDataMigrateToOS, kNone, kNoRole, kC, NoBody),
};
// clang-format on

}  // namespace rows

using rows::kRouteRows;

// Calls visit(row) for every row of the table, in route-number order; each row is a
// RouteDecl<Body>, so visit sees the request record's type.
template <class Visit>
constexpr void ForEachRouteDecl(Visit&& visit) {
  std::apply([&visit](const auto&... row) { (visit(row), ...); }, kRouteRows);
}

}  // namespace configrest
