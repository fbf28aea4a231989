#include "microservices/common/db/sqldb/hooks.h"

#include <utility>

#include "shared/platform/os/hook.h"

namespace sqldb {
namespace {

platform::Hook<ConnectHooks>& TheHooks() {
  // Never destroyed: connections may still be opened on other threads at exit.
  static auto* h = new platform::Hook<ConnectHooks>;
  return *h;
}

}  // namespace

void SetConnectHooks(ConnectHooks hooks) { TheHooks().Set(std::move(hooks)); }

ConnectHooks CurrentConnectHooks() { return TheHooks().Get(); }

}  // namespace sqldb
