/*
 * Keeps the process-wide connector and pause that tests put in place of the real ones, handing
 * them out under one lock.
 */
#include "shared/qzk/testing.h"

#include <mutex>
#include <utility>

#include "shared/qzk/overrides.h"

namespace qzk {
namespace {

struct Overrides {
  std::mutex mu;
  Connector connector;
  std::function<void(std::chrono::milliseconds)> pause;
};

Overrides& Current() {
  // Allocated once and never freed, so a thread still running at process exit finds a live mutex.
  static Overrides* o = new Overrides;
  return *o;
}

}  // namespace

void SetConnectorForTest(Connector connector) {
  std::lock_guard lock(Current().mu);
  Current().connector = std::move(connector);
}

void SetPauseForTest(std::function<void(std::chrono::milliseconds)> pause) {
  std::lock_guard lock(Current().mu);
  Current().pause = std::move(pause);
}

Connector ConnectorOverride() {
  std::lock_guard lock(Current().mu);
  // Returns a copy, so the caller runs it without holding the lock.
  return Current().connector;
}

std::function<void(std::chrono::milliseconds)> PauseOverride() {
  std::lock_guard lock(Current().mu);
  return Current().pause;
}

}  // namespace qzk
