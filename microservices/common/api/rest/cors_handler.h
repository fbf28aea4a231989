#pragma once

// The cross-origin (CORS) handler: answers preflight requests of admitted origins and adds the
// cross-origin reply headers before the inner handler runs.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/api/listener/http.h"

namespace rest {

struct CORSOptions {
  // Decides whether an Origin value is admitted.
  std::function<bool(std::string_view origin)> allowed_origin;
  // Methods a preflight may ask for (exact, case-sensitive).
  std::vector<std::string> allowed_methods = {"GET", "HEAD", "POST"};
  // Header names (canonical) a preflight may ask for beyond the simple ones.
  std::vector<std::string> allowed_headers;
  bool allow_credentials = false;
};

// A request from a refused origin (or without Origin) passes unchanged, except OPTIONS, which
// is answered at once with 200 and an empty body. For an admitted origin, a preflight is
// answered 400 without Access-Control-Request-Method, 405 for a method not allowed, 403 for a
// header not allowed, else 200 with the allow headers; other methods get
// Access-Control-Allow-Origin (and -Credentials) and go on to the inner handler.
Handler CORS(CORSOptions options, Handler inner);

}  // namespace rest
