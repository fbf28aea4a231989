#pragma once

// What the database layer reaches outside itself for when it connects, in one place so that
// tests can put stand-ins there (testing.h): the back end of a driver name, the resolver of host
// names, and the stored credentials. An empty member is the real one.

#include "microservices/common/db/sqldb/driver.h"
#include "microservices/common/db/sqldb/settings.h"
#include "microservices/common/db/sqldb/stored_creds.h"

namespace sqldb {

struct ConnectHooks {
  driver::DriverLookup drivers;  // a null back end from it: the real one of the name
  Resolver resolver;
  stored_creds::Source stored;
};
void SetConnectHooks(ConnectHooks hooks);
// A copy of the hooks in place, for the files that use them.
ConnectHooks CurrentConnectHooks();

}  // namespace sqldb
