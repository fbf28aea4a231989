#include "config/common/health.h"

#include <functional>
#include <string>
#include <utility>

#include "config/api/configrest/handlers.h"
#include "microservices/common/api/rest/body.h"

namespace configrest {

using platform::Err;

namespace {

using Report = platform::Result<std::string>;

// The report goes out as the tool wrote it, under the type the server derives from it: the
// report of the run the listener had the call wait for, or else of a run waited for here. A
// call whose client has gone before its run begins does not start one.
Err WriteReport(rest::ResponseWriter& w, rest::Request& r,
                Report (*wait_here)(const common::CallerGone&)) {
  Report report = r.awaited ? *r.awaited : wait_here([&r] { return r.ClientGone(); });
  if (!report) return report.error();
  w.Write(*report);
  return nullptr;
}

rest::AwaitStart JoinRun(void (*join)(common::CallerGone, common::ReportDone)) {
  return [join](rest::AwaitDone done, std::function<bool()> gone) {
    join(std::move(gone), [done = std::move(done)](Report report) { done(std::move(report)); });
  };
}

}  // namespace

Err HealthCheck(rest::ResponseWriter& w, rest::Request& r) {
  return WriteReport(w, r, common::HealthReport);
}

Err Autofix(rest::ResponseWriter& w, rest::Request& r) {
  return WriteReport(w, r, common::AutofixReport);
}

rest::AwaitStart AwaitHealthRun(rest::Request&) { return JoinRun(common::AwaitHealthReport); }

rest::AwaitStart AwaitAutofixRun(rest::Request&) { return JoinRun(common::AwaitAutofixReport); }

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
