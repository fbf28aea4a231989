/*
 * Wraps a handler with the cross-origin rules. The origin is judged first; a preflight then has
 * its method and its headers checked in turn, and the first failure ends the reply with its
 * status. Requests that pass meet again at the end, where the shared reply headers are set.
 */
#include "microservices/common/api/rest/cors_handler.h"

#include <algorithm>
#include <memory>

namespace rest {
namespace {

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Handler CORS(CORSOptions options, Handler inner) {
  // Copies of the returned handler share this one constant set of options.
  auto opts = std::make_shared<const CORSOptions>(std::move(options));
  return [opts, inner = std::move(inner)](ResponseWriter& w, Request& r) {
    static const std::vector<std::string> kSimpleHeaders = {"Accept", "Accept-Language",
                                                            "Content-Language", "Origin"};
    static const std::vector<std::string> kSimpleMethods = {"GET", "HEAD", "POST"};
    const std::string origin = r.header.Get("Origin");
    // With no allowed_origin function set, no origin is admitted.
    const bool admitted = opts->allowed_origin && opts->allowed_origin(origin);
    if (!admitted) {
      if (r.method != "OPTIONS") inner(w, r);
      return;
    }
    if (r.method == "OPTIONS") {
      if (!r.header.Has("Access-Control-Request-Method")) {
        w.WriteHeader(400);
        return;
      }
      const std::string method = r.header.Get("Access-Control-Request-Method");
      if (!Contains(opts->allowed_methods, method)) {
        w.WriteHeader(405);
        return;
      }
      std::string requested = r.header.Get("Access-Control-Request-Headers");
      std::vector<std::string> allowed;
      size_t start = 0;
      // An empty header list still takes one pass, whose empty name is skipped below.
      while (start <= requested.size()) {
        size_t comma = requested.find(',', start);
        if (comma == std::string::npos) comma = requested.size();
        std::string name =
            CanonicalHeaderKey(Trim(std::string_view(requested).substr(start, comma - start)));
        start = comma + 1;
        if (name.empty() || Contains(kSimpleHeaders, name)) continue;
        // The requested name is in canonical form here, so an entry of allowed_headers in another
        // spelling never matches.
        if (!Contains(opts->allowed_headers, name)) {
          w.WriteHeader(403);
          return;
        }
        allowed.push_back(name);
      }
      if (!allowed.empty()) {
        std::string joined;
        for (const std::string& a : allowed) joined += (joined.empty() ? "" : ",") + a;
        w.header().Set("Access-Control-Allow-Headers", joined);
      }
      // Only methods beyond GET, HEAD and POST are named in the reply; those three pass without
      // the header.
      if (!Contains(kSimpleMethods, method)) {
        w.header().Set("Access-Control-Allow-Methods", method);
      }
    }
    // The refusals above return before this point, so 400, 405 and 403 replies carry no allow
    // headers.
    if (opts->allow_credentials) w.header().Set("Access-Control-Allow-Credentials", "true");
    // Sends back the origin itself, since browsers refuse "*" on requests with credentials.
    w.header().Set("Access-Control-Allow-Origin", origin);
    if (r.method == "OPTIONS") return;
    inner(w, r);
  };
}

}  // namespace rest
