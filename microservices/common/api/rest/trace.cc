#include "microservices/common/api/rest/trace.h"

#include <chrono>
#include <string>
#include <utility>

#include "microservices/common/api/rest/log_hook.h"

namespace rest {

void ResponseLogger::WriteHeader(int status) {
  DebugLine("http status=" + std::to_string(status) + "(" + std::string(StatusText(status)) +
            ")\n");
  w_.WriteHeader(status);
}

std::string_view StatusText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

Adapter Logger() {
  return [](Handler inner) -> Handler {
    return [inner = std::move(inner)](ResponseWriter& w, Request& r) {
      ResponseLogger logger(w);
      inner(logger, r);
    };
  };
}

}  // namespace rest
