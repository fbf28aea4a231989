/*
 * Keeps the scopes of each thread as a linked stack in thread-local state, without locks; a scope
 * must therefore end on its own thread, in reverse order of creation.
 */
#include "shared/platform/os/caller.h"

#include <utility>

namespace platform {
namespace {

thread_local const CallerScope* innermost = nullptr;
thread_local int waits_end_with_caller = 0;

}  // namespace

CallerScope::CallerScope(std::function<bool()> gone) : gone_(std::move(gone)), outer_(innermost) {
  innermost = this;
}

CallerScope::~CallerScope() { innermost = outer_; }

bool CallerGone() { return innermost && innermost->gone_ && innermost->gone_(); }

// Counted, so that ending a nested object leaves the outer one in force.
WaitsEndWithCaller::WaitsEndWithCaller() { ++waits_end_with_caller; }

WaitsEndWithCaller::~WaitsEndWithCaller() { --waits_end_with_caller; }

bool WaitsEndWithCaller::Active() { return waits_end_with_caller > 0; }

}  // namespace platform
