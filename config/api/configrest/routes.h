#pragma once

// The route table of the service: the 42 POST routes, each with its handler, its token check
// and the order of its request trace and request context.

#include <string_view>
#include <vector>

#include "microservices/common/api/listener/http.h"
#include "microservices/common/api/rest/router.h"
#include "microservices/common/api/rest/trace.h"

namespace configrest {

// The token a route's chain checks. kAdminOrCert: a verified client certificate, or else an
// access token of executeadmin or above (the routes that change the host).
enum class TokenStep { kNone, kAccess, kRefresh, kAdminOrCert };

// Which wrapper of a chain is outermost: the request trace (the context is made inside it) or
// the request context (the trace runs inside it).
enum class ChainKind { kTraceOutside, kContextOutside };

struct RouteRow {
  int number;
  std::string_view name;
  std::string_view path;
  rest::HandlerFunc handler;
  TokenStep token;
  ChainKind chain;
};

// The 42 rows in route-number order.
const std::vector<RouteRow>& RouteTable();

// Whether the request record of route number holds a password, a key or a token: a
// form-encoded body would carry it into the request's form, so the route's trace shows the
// form's query values only and a form body as its size.
bool HoldsSecrets(int number);

// The adapters of a chain, innermost first, as Adapt takes them.
std::vector<rest::Adapter> ChainAdapters(TokenStep token, ChainKind chain,
                                         rest::TraceForm form = rest::TraceForm::kAll);

// Builds the routes: each handler inside its error reply and its chain, in table order.
std::vector<rest::Route> routesInit();

}  // namespace configrest
