#include "config/api/configrest/handlers.h"

// Handlers whose work is not built yet: each answers with the plain error "not implemented".
// A handler moves out of this file when it is built.

namespace configrest {
namespace {

platform::Err NotImplemented() { return platform::NewError("not implemented"); }

}  // namespace

platform::Err validatedependency(rest::ResponseWriter&, rest::Request&) { return NotImplemented(); }
platform::Err configureqel(rest::ResponseWriter&, rest::Request&) { return NotImplemented(); }
platform::Err getlocalip(rest::ResponseWriter&, rest::Request&) { return NotImplemented(); }
platform::Err getQelConfiguration(rest::ResponseWriter&, rest::Request&) {
  return NotImplemented();
}
platform::Err InitializeKeysAndDB(rest::ResponseWriter&, rest::Request&) {
  return NotImplemented();
}
platform::Err RunActivateScript(rest::ResponseWriter&, rest::Request&) { return NotImplemented(); }
platform::Err RunDockerSubenetScript(rest::ResponseWriter&, rest::Request&) {
  return NotImplemented();
}
platform::Err RunHAActivateScript(rest::ResponseWriter&, rest::Request&) {
  return NotImplemented();
}
platform::Err HealthCheck(rest::ResponseWriter&, rest::Request&) { return NotImplemented(); }
platform::Err Autofix(rest::ResponseWriter&, rest::Request&) { return NotImplemented(); }
platform::Err UpdateDbCreds(rest::ResponseWriter&, rest::Request&) { return NotImplemented(); }
platform::Err CheckInfraNodes(rest::ResponseWriter&, rest::Request&) { return NotImplemented(); }
platform::Err ListIPAddressess(rest::ResponseWriter&, rest::Request&) { return NotImplemented(); }
platform::Err UpdatePrefixPath(rest::ResponseWriter&, rest::Request&) { return NotImplemented(); }
platform::Err UpdatePrefixPathInZK(rest::ResponseWriter&, rest::Request&) {
  return NotImplemented();
}
platform::Err DoesPathExist(rest::ResponseWriter&, rest::Request&) { return NotImplemented(); }
platform::Err PrepareForK3sHA(rest::ResponseWriter&, rest::Request&) { return NotImplemented(); }
platform::Err LeaveSwarmAndActivateK3s(rest::ResponseWriter&, rest::Request&) {
  return NotImplemented();
}
platform::Err EnableK3s(rest::ResponseWriter&, rest::Request&) { return NotImplemented(); }
platform::Err StartK3s(rest::ResponseWriter&, rest::Request&) { return NotImplemented(); }
platform::Err IsDataMigrateToOS(rest::ResponseWriter&, rest::Request&) { return NotImplemented(); }

}  // namespace configrest
