#pragma once

// The request context of a route's chain: the scope of one request (a deadline, and the end that
// the chain gives it) and the typed values through which the chain's wrappers hand information
// to one another: the error slot and the caller that a token check admitted. The request holds
// it in Request::values.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "microservices/common/api/listener/http.h"
#include "shared/platform/text/error.h"

namespace rest {

// Ends the handling of one request because the frame's wiring is broken (no request can cause
// it). The server drops that request's connection and serves all others on.
class AbortRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The number by which the debug line of WithContext names the request context.
inline constexpr int kRequestContextKey = 2;

// The caller that a token check admitted: its token's "sub" and "roles".
struct Caller {
  std::string user;
  std::string role;
};

class RequestContext;
using Context = std::shared_ptr<RequestContext>;

class RequestContext {
 public:
  using Clock = std::chrono::steady_clock;

  // A new scope: without a deadline, or ending `timeout` from now (at once when zero or
  // negative).
  static Context New(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

  // The error slot: the failure that a wrapper inside ContextErrorAdapter leaves for that
  // adapter to answer; none while the slot is empty.
  const platform::Err& error() const { return error_; }
  void set_error(platform::Err err) { error_ = std::move(err); }

  // The caller that the route's token check admitted; none before the check, and on routes
  // without one.
  const std::optional<Caller>& caller() const { return caller_; }
  void set_caller(Caller caller) { caller_ = std::move(caller); }

  // Ends the scope; every holder of the context sees it done.
  void Cancel() { cancelled_.store(true); }
  // True once cancelled or once the deadline has passed.
  bool Done() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Names the root and the kind of scope, for example
  // "context.Background.WithDeadline(2026-12-15 08:30:00.5 +0000 UTC [29.99s]).WithCancel".
  std::string String() const;

 private:
  std::optional<Clock::time_point> deadline_;
  std::optional<std::chrono::system_clock::time_point> wall_deadline_;
  std::atomic<bool> cancelled_{false};
  platform::Err error_;
  std::optional<Caller> caller_;
};

// The request's context. A request without one is a wiring fault: throws AbortRequest ("Can't
// find ctx").
const Context& GetContext(Request& r);

// Stores `ctx` as the request's context, replacing the previous one.
void SetRequestContext(Request& r, Context ctx);

// Creates the request context (with a deadline from the "timeout" form value when it parses as
// a duration), stores it, runs the inner handler and cancels the context on the way out.
Handler WithContext(Handler inner);

}  // namespace rest
