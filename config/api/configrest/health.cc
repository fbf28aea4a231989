#include "config/common/health.h"

#include "config/api/configrest/handlers.h"
#include "microservices/common/api/rest/body.h"

namespace configrest {

using platform::Err;

// The report goes out as the tool wrote it, under the type the server derives from it. A call
// whose client has gone before its run begins does not start one.
Err HealthCheck(rest::ResponseWriter& w, rest::Request& r) {
  auto report = common::HealthReport([&r] { return r.ClientGone(); });
  if (!report) return report.error();
  w.Write(*report);
  return nullptr;
}

Err Autofix(rest::ResponseWriter& w, rest::Request& r) {
  auto report = common::AutofixReport([&r] { return r.ClientGone(); });
  if (!report) return report.error();
  w.Write(*report);
  return nullptr;
}

// Every failure is 503 with an empty body: callers poll this route and read no error document.
Err CheckInfraNodes(rest::ResponseWriter& w, rest::Request&) {
  auto status = common::CheckInfraNodes();
  if (!status) {
    w.WriteHeader(503);
    return nullptr;
  }
  rest::WriteJson(w, *status);
  return nullptr;
}

}  // namespace configrest
