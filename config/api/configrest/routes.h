#pragma once

// The route table of the service: its POST routes, each declared once by its row in
// route_rows.h. Everything else about a route comes from its row here: the router's routes, each
// route's chain (credential step, request context, error slot, request trace and what the trace
// shows of the form), the handler slot it takes, and the shared run its calls wait for.

#include <string_view>
#include <vector>

#include "microservices/common/api/listener/http.h"
#include "microservices/common/api/listener/loops.h"
#include "microservices/common/api/rest/router.h"
#include "microservices/common/api/rest/trace.h"
#include "shared/platform/text/error.h"

namespace configrest {

// What a route's chain checks before its handler runs.
enum class Credential {
  kNone,
  // An access token that the access rules admit for the path (ValidateAuthenticationToken).
  kAccess,
  // A refresh token (ValidateRefreshToken).
  kRefresh,
  // A client certificate that verified against the CA pool (Request::client_cert_verified).
  kClientCert,
  // kClientCert, or else an access token of the row's role or above: the routes that change
  // the host (ValidateAdminTokenOrClientCert).
  kAdminOrCert,
};

// Which wrapper of a chain is outermost: the request trace (the context is made inside it) or
// the request context (the trace runs inside it).
enum class ChainKind { kTraceOutside, kContextOutside };

// What a route's handler reads from the request body, and the request record it reads it as.
// The record's own Fields(V&) marks its secret fields (platform::kJsonSecret).
enum class BodyShape {
  kNone,       // nothing
  kJson,       // the first JSON value (rest::DecodeBody)
  kWholeJson,  // exactly one JSON value, nothing behind it (rest::DecodeWholeBody)
  kStored,     // the bytes as sent, stored; the record is what the routes reading them decode
};
template <BodyShape S, class T>
struct Body {
  using Record = T;
  static constexpr BodyShape kShape = S;
};
template <class T>
inline constexpr Body<BodyShape::kJson, T> Json{};
template <class T>
inline constexpr Body<BodyShape::kWholeJson, T> WholeJson{};
template <class T>
inline constexpr Body<BodyShape::kStored, T> Stored{};
inline constexpr Body<BodyShape::kNone, void> NoBody{};

using RouteHandler = platform::Err (*)(rest::ResponseWriter&, rest::Request&);
// The start of the shared run that a route's calls wait for before their chain runs, holding no
// thread (rest::ServerConfig::await); nothing when the request joins none.
using AwaitRun = rest::AwaitStart (*)(rest::Request&);

// What a row of route_rows.h declares of its route, the request record aside.
struct RouteFacts {
  int number;
  std::string_view name;
  std::string_view path;
  RouteHandler handler;
  Credential credential;
  // The least role of a token: for kAccess the role that the access rules
  // (shared/qjwt/access_rules.cc) give the path, which the token check reads and a test holds
  // equal to this; for kAdminOrCert the role that the check asks for. Empty for the others.
  std::string_view role;
  ChainKind chain;
  AwaitRun await = nullptr;
  // The directory login: it may wait for the directory its caller names until the directory
  // time-out, so such calls hold at most a part of the token-free routes' slots.
  bool directory_login = false;
};

// One route's declaration: its row of route_rows.h. BodyT is a Body above.
template <class BodyT>
struct RouteDecl : RouteFacts {
  using BodyType = BodyT;
};

template <class BodyT>
constexpr RouteDecl<BodyT> Row(int number, std::string_view name, std::string_view path,
                               RouteHandler handler, Credential credential, std::string_view role,
                               ChainKind chain, BodyT, AwaitRun await = nullptr,
                               bool directory_login = false) {
  return {{number, name, path, handler, credential, role, chain, await, directory_login}};
}

// A row as the service uses it, the record reduced to what the chain needs of it.
struct RouteRow : RouteFacts {
  // The request record has a secret field: a form-encoded body would carry it into the
  // request's form, so the route's trace shows the form's query values only and a form body
  // as its size.
  bool holds_secrets = false;
};

// The rows in route-number order.
const std::vector<RouteRow>& RouteTable();

// The adapters of the row's chain, innermost first, as Adapt takes them.
std::vector<rest::Adapter> ChainAdapters(const RouteRow& row);

// The handler slot that the route's calls take: the routes without a token share the capped
// slots, so that callers who show nothing cannot keep the others waiting, and the directory
// login holds at most a part of those; every other route takes any slot.
rest::SlotKind RouteSlotKind(const RouteRow& row);

// The start of the shared run that this call of the route waits for; nothing when the route has
// none, or when the route's credential would refuse the call (which then joins no run and is
// refused by its chain).
rest::AwaitStart AwaitedRun(const RouteRow& row, rest::Request& r);

// Builds the routes: each handler inside its error reply and its chain, in table order.
std::vector<rest::Route> routesInit();

}  // namespace configrest
