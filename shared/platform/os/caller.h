#pragma once

// The caller on whose behalf a thread works. The listener's route frame names each request's
// client for the time of the request's handler, so that work done for that request alone can
// end once its client has gone instead of running on for no one.

#include <functional>

namespace platform {

// While a scope lives on this thread, CallerGone asks `gone` (called on this thread only).
// Scopes nest; the innermost counts.
class CallerScope {
 public:
  explicit CallerScope(std::function<bool()> gone);
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  friend bool CallerGone();
  std::function<bool()> gone_;
  const CallerScope* outer_;
};

// Whether the caller of the thread's innermost scope has gone; false outside every scope.
bool CallerGone();

// While one lives on this thread, every network wait of this thread's dials and streams
// (TcpDial, FdStream, TlsStream) looks at CallerGone at least once a second and, once the caller
// has gone, ends as its deadline would (TimeoutError). For work that is the caller's alone: not
// for work shared with others, nor for work whose end must not be cut short.
class WaitsEndWithCaller {
 public:
  WaitsEndWithCaller();
  ~WaitsEndWithCaller();
  WaitsEndWithCaller(const WaitsEndWithCaller&) = delete;
  WaitsEndWithCaller& operator=(const WaitsEndWithCaller&) = delete;

  // Whether waits on this thread end with the caller now.
  static bool Active();
};

}  // namespace platform
