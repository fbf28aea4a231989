#include "config/common/health.h"

#include "config/api/configrest/handlers.h"
#include "microservices/common/api/rest/body.h"

namespace configrest {

using platform::Err;

// The report goes out as the tool wrote it, under the type the server derives from it.
Err HealthCheck(rest::ResponseWriter& w, rest::Request&) {
  auto report = common::HealthReport();
  if (!report) return report.error();
  w.Write(*report);
  return nullptr;
}

Err Autofix(rest::ResponseWriter& w, rest::Request&) {
  auto report = common::AutofixReport();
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
