#pragma once

// The router of the service: exact POST routes, the clean-path and strict-slash redirects, and
// a catch-all route to the static web tree.

#include <string>
#include <vector>

#include "microservices/common/api/listener/http.h"

namespace rest {

// One entry of a route table: its name, method, exact path and finished handler (the route's
// handler inside its whole chain).
struct Route {
  std::string name;
  std::string method;
  std::string pattern;
  Handler handler;
};

// Wraps a handler in the adapters, the first one innermost. The returned handler empties the
// request's values (Request::values) once the chain has ended, however it ended.
Handler Adapt(Handler handler, const std::vector<Adapter>& adapters);

// The router over the routes, tried in order. With serve_static and a non-empty static_dir,
// every request no route takes is served from that directory (see FileServer).
Handler NewRouter(std::vector<Route> routes, bool serve_static, const std::string& static_dir);

// The router's clean form of a path: rooted, cleaned, a trailing "/" kept.
std::string CleanPath(std::string_view path);

// Answers with a redirect the way web servers do: the target made absolute and cleaned,
// Location set, and a small HTML body for GET.
void Redirect(ResponseWriter& w, const Request& r, std::string url, int code);

}  // namespace rest
