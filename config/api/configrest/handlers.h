#pragma once

// The route handlers of the service. Each writes its reply and returns no error, or writes
// nothing and returns the error that the route's error reply answers.
//
// This header is the index of every handler. The handlers of one group of routes live in one
// file of this folder and the operations they call in the file of the same name in
// config/common/ (namespace common). Under each group, its tests: unit tests of the operations
// beside them in config/common/, tests against real servers in tests/<folder>/, and black-box
// tests of the running service in tests/blackbox/.
//   configure.cc    configureqel (the whole-configuration apply; certificate installation and
//                   key re-wrap are operations only, config/common/certs.cc)
//                   tests: configure_test.cc, certs_test.cc; tests/dirconfig/ (certificate
//                   installation, directory configuration); blackbox test_configure.py
//   readback.cc     getQelConfiguration
//                   tests: blackbox test_configure.py
//   keys_db.cc      CreateChainCerts, Noop, InitializeKeysAndDB, UpdateDbCreds, UpdateDBConnParam
//                   tests: tests/schemas/ (the schema sequence); blackbox test_keys_db.py
//   checks.cc       validatecerts, validatedependency
//                   tests: tests/checks/; blackbox test_checks.py, test_dependency.py
//   dependency_config.cc  configuredependency
//                   tests: blackbox test_dependency_config.py
//   scale.cc        RegisterScaleWithQEL, RegisterScaleServer, UpdateConfigurationFileOnScale,
//                   SetDataScaleConfigOnZK
//                   tests: tests/keyexchange/; blackbox test_scale.py
//   host.cc         getlocalip, ListIPAddressess, UpdatePrefixPath, UpdatePrefixPathInZK,
//                   DoesPathExist
//                   tests: host_test.cc; blackbox test_prefix_path.py
//   login.cc        validateldapcreds, RefUserAuthToken, RefUserRefToken
//                   tests: login_test.cc; tests/login/; blackbox test_login.py
//   directory.cc    SearchForQELAttributeInContext
//                   tests: tests/dirconfig/; blackbox test_directory.py
//   status_file.cc  ReadQELConfigStatus, ReadDetailedQELConfigStatus, UpdateConfigStatus
//                   tests: blackbox test_status_file.py
//   services.cc     restartService, enableDisableService, checkServiceStatus, startqelservices,
//                   loaddockerimages
//                   tests: services_test.cc; blackbox test_services.py, test_product_start.py
//   activate.cc     RunActivateScript, RunDockerSubenetScript, RunHAActivateScript
//                   tests: blackbox test_activation.py
//   health.cc       HealthCheck, Autofix, CheckInfraNodes
//                   tests: health_test.cc; blackbox test_health.py
//   k3s.cc          IsDataMigrateToOS, PrepareForK3sHA, LeaveSwarmAndActivateK3s, EnableK3s,
//                   StartK3s
//                   tests: blackbox test_k3s.py
// Every route: its row in route_rows.h; routes_test.cc (the route table), blackbox
// test_router.py (the paths) and test_tokens.py (the token step of each route).
// Handlers read request bodies and write JSON replies through
// microservices/common/api/rest/body.h, and run programs through shared/platform/os/run.h (tests:
// the recording stand-ins of tests/fixtures/standin.h).

#include "microservices/common/api/listener/http.h"
#include "shared/platform/text/error.h"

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
// The shared run of the health tool that a health or repair call waits for before its chain
// runs, holding no thread (rest::ServerConfig::await); HealthCheck and Autofix answer with its
// report. Their rows name them; a call that its route's credential would refuse joins no run
// (AwaitedRun, routes.h).
rest::AwaitStart AwaitHealthRun(rest::Request& r);
rest::AwaitStart AwaitAutofixRun(rest::Request& r);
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
