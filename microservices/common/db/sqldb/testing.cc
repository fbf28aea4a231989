// The hooks of testing.h, one member at a time.

#include "microservices/common/db/sqldb/testing.h"

#include <utility>

#include "microservices/common/db/sqldb/hooks.h"

namespace sqldb {

// SetConnectHooks takes a whole set, so the current one is copied, one member replaced and the
// result put back; starting from an empty ConnectHooks would drop the resolver and
// stored-credentials source already set.
void UseDrivers(driver::DriverLookup drivers) {
  ConnectHooks hooks = CurrentConnectHooks();
  hooks.drivers = std::move(drivers);
  SetConnectHooks(std::move(hooks));
}

void UseResolver(Resolver resolver) {
  ConnectHooks hooks = CurrentConnectHooks();
  hooks.resolver = std::move(resolver);
  SetConnectHooks(std::move(hooks));
}

void UseStoredCreds(stored_creds::Source source) {
  ConnectHooks hooks = CurrentConnectHooks();
  hooks.stored = std::move(source);
  SetConnectHooks(std::move(hooks));
}

}  // namespace sqldb
