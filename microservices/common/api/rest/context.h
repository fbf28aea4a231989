#pragma once

// The request context: a small immutable chain of typed values rooted in a cancellable scope,
// through which the wrappers of a route's chain hand information to one another. It is kept in
// the request's value store under the store key 2.

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "microservices/common/api/listener/http.h"
#include "shared/platform/text/error.h"

namespace rest {

// Ends the handling of one request because the frame's wiring is broken (no request can cause
// it). The server drops that request's connection and serves all others on.
class AbortRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The store key of the request context.
inline constexpr int kRequestContextKey = 2;

// Context keys compare by key type and value together.
struct CtxKeyT {
  std::string name;
  bool operator==(const CtxKeyT&) const = default;
};
struct keystr {
  std::string name;
  bool operator==(const keystr&) const = default;
};
using ContextKey = std::variant<CtxKeyT, keystr>;

// The key of the error slot.
inline const CtxKeyT kRestCtxKeyError{"RestCtxKeyError"};

class RequestContext;
using Context = std::shared_ptr<const RequestContext>;

class RequestContext : public std::enable_shared_from_this<RequestContext> {
 public:
  using Clock = std::chrono::steady_clock;

  // A new root scope: without a deadline, or ending `timeout` from now (at once when zero or
  // negative).
  static Context New(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

  // A new context carrying `value` under `key` on top of this one, sharing its scope.
  Context WithValue(ContextKey key, std::any value) const;

  // The value of the newest node whose key equals `key`; nullptr when none does.
  const std::any* Value(const ContextKey& key) const;

  // Ends the scope of this context and of every context built on it.
  void Cancel() const;
  // True once cancelled or once the deadline has passed.
  bool Done() const;
  std::optional<Clock::time_point> Deadline() const;

  // Names the root and the kind of scope, for example
  // "context.Background.WithDeadline(2026-12-15 08:30:00.5 +0000 UTC [29.99s]).WithCancel".
  std::string String() const;

 private:
  struct Scope {
    // A constructor of its own: with only the implicit one, clang holds Scope to be not
    // default-constructible inside RequestContext, whose member initialisers it has not read
    // there yet, and refuses own_scope_.emplace().
    Scope() {}
    std::optional<Clock::time_point> deadline;
    std::optional<std::chrono::system_clock::time_point> wall_deadline;
    std::atomic<bool> cancelled{false};
  };
  struct Node {
    ContextKey key;
    std::any value;
    Context parent;
  };

  // The scope of a root context is its own; every context built on it holds the root through
  // its parents, and with it the scope.
  std::optional<Scope> own_scope_;
  Scope* scope_ = nullptr;
  std::optional<Node> node_;
};

// The request context stored for the request. A request without one, or a store entry of
// another kind, is a wiring fault: throws AbortRequest ("Can't find ctx").
Context GetContext(Request& r);

// Stores `ctx` as the request's context, replacing the previous one.
void SetRequestContext(Request& r, Context ctx);

// Adds a keystr value ("user", "role") to the request context.
void SetContextValue(Request& r, std::string_view key, std::string value);

// The content of the error slot: the stored error, or none when the slot is absent or empty.
// A slot holding anything but an error throws AbortRequest ("response value not available").
platform::Err getResponseValue(const Context& ctx);

// Creates the request context (with a deadline from the "timeout" form value when it parses as
// a duration), stores it, runs the inner handler and cancels the context on the way out.
Handler WithContext(Handler inner);

}  // namespace rest
