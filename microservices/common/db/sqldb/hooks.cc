#include "microservices/common/db/sqldb/hooks.h"

#include <mutex>
#include <utility>

namespace sqldb {
namespace {

// Never destroyed: connections may still be opened on other threads at exit.
struct Hooks {
  std::mutex mu;
  ConnectHooks hooks;
};
Hooks& TheHooks() {
  static Hooks* h = new Hooks;
  return *h;
}

}  // namespace

void SetConnectHooks(ConnectHooks hooks) {
  std::lock_guard lock(TheHooks().mu);
  TheHooks().hooks = std::move(hooks);
}

ConnectHooks CurrentConnectHooks() {
  std::lock_guard lock(TheHooks().mu);
  return TheHooks().hooks;
}

}  // namespace sqldb
