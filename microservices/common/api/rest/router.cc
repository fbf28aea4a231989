/*
 * Builds one handler from a route table and redirects requests whose path is not in its final
 * form. The path is cleaned first, and if that changes it the answer is a 301, whatever the
 * method. Only then are the routes tried in order, then the static tree if there is one, then a
 * 404. Wrapping a handler in adapters is a separate step, done by Adapt.
 */
#include "microservices/common/api/rest/router.h"

#include <cctype>
#include <memory>

#include "microservices/common/api/listener/error_reply.h"
#include "microservices/common/api/listener/file_server.h"
#include "microservices/common/api/listener/reason_phrase.h"
#include "microservices/common/api/listener/url.h"
#include "shared/platform/os/scope_guard.h"
#include "shared/platform/text/strings.h"

namespace rest {
namespace {

// Bytes below 0x80 stay as they are, "%" among them, so escapes already in the address are not
// escaped twice.
std::string HexEscapeNonASCII(std::string_view s) {
  return platform::PercentEncode(s, [](unsigned char c) { return c >= 0x80; });
}

void MovedPermanently(ResponseWriter& w, const std::string& location) {
  w.header().Set("Location", location);
  w.WriteHeader(301);
}

}  // namespace

Handler Adapt(Handler handler, const std::vector<Adapter>& adapters) {
  Handler h = std::move(handler);
  for (const Adapter& a : adapters) h = a(std::move(h));
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    // Set up before the call, so the values are emptied after the outermost adapter returns, and
    // also when the chain throws.
    const platform::ScopeGuard cleanup([&r] { r.values = RequestValues(); });
    h(w, r);
  };
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  if (p.front() == '/') {
    std::string np = CleanSlashPath(p);
    if (p.back() == '/' && np != "/") np += "/";
    return np;
  }
  std::string rooted = "/" + std::string(p);
  std::string np = CleanSlashPath(rooted);
  if (rooted.back() == '/' && np != "/") np += "/";
  return np;
}

void Redirect(ResponseWriter& w, const Request& r, std::string url, int code) {
  bool parsed_relative = url.find("://") == std::string::npos;
  if (parsed_relative) {
    if (url.empty() || url.front() != '/') {
      std::string old = r.path.empty() ? "/" : r.path;
      // With the request path "/a/b", the target "c" becomes "/a/c".
      std::string dir = old.substr(0, old.rfind('/') + 1);
      url = dir + url;
    }
    std::string query;
    // The query is set aside so that the cleaning leaves dots and slashes in it alone.
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = !url.empty() && url.back() == '/';
    url = CleanSlashPath(url);
    if (trailing && url.back() != '/') url += "/";
    url += query;
  }
  // Must be read before the type is set below: a response that already had a type gets no HTML
  // body.
  bool had_type = w.header().Has("Content-Type");
  w.header().Set("Location", HexEscapeNonASCII(url));
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (!had_type && r.method == "GET") {
    w.Write("<a href=\"" + platform::HtmlEscape(url) + "\">" + ReasonPhrase(code) + "</a>.\n\n");
  }
}

Handler NewRouter(std::vector<Route> routes, bool serve_static, const std::string& static_dir) {
  Handler static_route;
  if (serve_static && !static_dir.empty()) static_route = FileServer(static_dir);
  auto table = std::make_shared<const std::vector<Route>>(std::move(routes));
  return [table, static_route](ResponseWriter& w, Request& r) {
    std::string clean = CleanPath(r.path);
    if (clean != r.path) {
      URL u = RequestURL(r);
      u.path = clean;
      MovedPermanently(w, u.String());
      return;
    }
    for (const Route& route : *table) {
      // A wrong method has no reply of its own: the request falls through to the static tree or
      // the 404.
      if (r.method != route.method) continue;
      if (r.path == route.pattern) {
        route.handler(w, r);
        return;
      }
      // A route also takes its pattern plus one "/", even when a later route has exactly that
      // path.
      if (r.path.size() == route.pattern.size() + 1 && r.path.back() == '/' &&
          r.path.starts_with(route.pattern)) {
        URL u = RequestURL(r);
        u.path = route.pattern;
        u.raw_path.clear();
        Redirect(w, r, u.String(), 301);
        return;
      }
    }
    if (static_route) {
      static_route(w, r);
      return;
    }
    Error(w, "404 page not found", 404);
  };
}

}  // namespace rest
