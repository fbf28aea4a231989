#pragma once

// The route handlers of the service. Each writes its reply and returns no error, or writes
// nothing and returns the error that the route's error reply answers.
//
// This header is the index of every handler. The handlers of one group of routes live in one
// file of this folder, the operations they call in the file of the same name in config/common/
// (namespace common), and the tests of each beside it (services_test.cc):
//   configure.cc    configureqel (the whole-configuration apply; certificate installation and
//                   key re-wrap are operations only, config/common/certs.cc)
//   readback.cc     getQelConfiguration
//   keys_db.cc      CreateChainCerts, Noop, InitializeKeysAndDB, UpdateDbCreds, UpdateDBConnParam
//   checks.cc       validatecerts, validatedependency
//   dependency_config.cc  configuredependency
//   scale.cc        RegisterScaleWithQEL, RegisterScaleServer, UpdateConfigurationFileOnScale,
//                   SetDataScaleConfigOnZK
//   host.cc         getlocalip, ListIPAddressess, UpdatePrefixPath, UpdatePrefixPathInZK,
//                   DoesPathExist
//   login.cc        validateldapcreds, RefUserAuthToken, RefUserRefToken
//   directory.cc    SearchForQELAttributeInContext
//   status_file.cc  ReadQELConfigStatus, ReadDetailedQELConfigStatus, UpdateConfigStatus
//   services.cc     restartService, enableDisableService, checkServiceStatus, startqelservices,
//                   loaddockerimages
//   activate.cc     RunActivateScript, RunDockerSubenetScript, RunHAActivateScript
//   health.cc       HealthCheck, Autofix, CheckInfraNodes
//   k3s.cc          IsDataMigrateToOS, PrepareForK3sHA, LeaveSwarmAndActivateK3s, EnableK3s,
//                   StartK3s
// Handlers read request bodies and write JSON replies through
// microservices/common/api/rest/body.h, and run programs through shared/platform/run.h (tests:
// the recording stand-ins of tests/fixtures/standin.h).

#include "microservices/common/api/rest/http.h"
#include "shared/platform/error.h"

namespace configrest {

platform::Err configuredependency(rest::ResponseWriter& w, rest::Request& r);
platform::Err validatecerts(rest::ResponseWriter& w, rest::Request& r);
platform::Err validatedependency(rest::ResponseWriter& w, rest::Request& r);
platform::Err validateldapcreds(rest::ResponseWriter& w, rest::Request& r);
platform::Err configureqel(rest::ResponseWriter& w, rest::Request& r);
platform::Err loaddockerimages(rest::ResponseWriter& w, rest::Request& r);
platform::Err startqelservices(rest::ResponseWriter& w, rest::Request& r);
platform::Err getlocalip(rest::ResponseWriter& w, rest::Request& r);
platform::Err getQelConfiguration(rest::ResponseWriter& w, rest::Request& r);
platform::Err CreateChainCerts(rest::ResponseWriter& w, rest::Request& r);
platform::Err Noop(rest::ResponseWriter& w, rest::Request& r);
platform::Err RegisterScaleWithQEL(rest::ResponseWriter& w, rest::Request& r);
platform::Err restartService(rest::ResponseWriter& w, rest::Request& r);
platform::Err enableDisableService(rest::ResponseWriter& w, rest::Request& r);
platform::Err checkServiceStatus(rest::ResponseWriter& w, rest::Request& r);
platform::Err ReadQELConfigStatus(rest::ResponseWriter& w, rest::Request& r);
platform::Err ReadDetailedQELConfigStatus(rest::ResponseWriter& w, rest::Request& r);
platform::Err UpdateConfigStatus(rest::ResponseWriter& w, rest::Request& r);
platform::Err InitializeKeysAndDB(rest::ResponseWriter& w, rest::Request& r);
platform::Err RegisterScaleServer(rest::ResponseWriter& w, rest::Request& r);
platform::Err UpdateConfigurationFileOnScale(rest::ResponseWriter& w, rest::Request& r);
platform::Err SetDataScaleConfigOnZK(rest::ResponseWriter& w, rest::Request& r);
platform::Err RunActivateScript(rest::ResponseWriter& w, rest::Request& r);
platform::Err RunDockerSubenetScript(rest::ResponseWriter& w, rest::Request& r);
platform::Err RunHAActivateScript(rest::ResponseWriter& w, rest::Request& r);
platform::Err HealthCheck(rest::ResponseWriter& w, rest::Request& r);
platform::Err Autofix(rest::ResponseWriter& w, rest::Request& r);
platform::Err SearchForQELAttributeInContext(rest::ResponseWriter& w, rest::Request& r);
platform::Err UpdateDbCreds(rest::ResponseWriter& w, rest::Request& r);
platform::Err UpdateDBConnParam(rest::ResponseWriter& w, rest::Request& r);
platform::Err CheckInfraNodes(rest::ResponseWriter& w, rest::Request& r);
platform::Err ListIPAddressess(rest::ResponseWriter& w, rest::Request& r);
platform::Err UpdatePrefixPath(rest::ResponseWriter& w, rest::Request& r);
platform::Err UpdatePrefixPathInZK(rest::ResponseWriter& w, rest::Request& r);
platform::Err RefUserAuthToken(rest::ResponseWriter& w, rest::Request& r);
platform::Err RefUserRefToken(rest::ResponseWriter& w, rest::Request& r);
platform::Err DoesPathExist(rest::ResponseWriter& w, rest::Request& r);
platform::Err PrepareForK3sHA(rest::ResponseWriter& w, rest::Request& r);
platform::Err LeaveSwarmAndActivateK3s(rest::ResponseWriter& w, rest::Request& r);
platform::Err EnableK3s(rest::ResponseWriter& w, rest::Request& r);
platform::Err StartK3s(rest::ResponseWriter& w, rest::Request& r);
platform::Err IsDataMigrateToOS(rest::ResponseWriter& w, rest::Request& r);

}  // namespace configrest
