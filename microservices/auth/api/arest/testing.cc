/*
 * Copies and resets the process-wide directory state under its own lock, shared for the copy and
 * exclusive for the reset, so tests see no half-changed state.
 */
#include "microservices/auth/api/arest/testing.h"

#include <mutex>

#include "microservices/auth/api/arest/directory_state.h"

namespace arest {

DirectoryState DirectoryStateForTest() {
  detail::State& s = detail::TheState();
  std::shared_lock lock(s.mu);
  return {s.config, s.proxy_cred, s.pool, s.tls};
}

void ResetDirectoryStateForTest() {
  detail::State& s = detail::TheState();
  std::unique_lock lock(s.mu);
  s.pool.reset();
  s.config.reset();
  s.proxy_cred.clear();
  s.tls = {};
}

}  // namespace arest
