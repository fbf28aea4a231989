#pragma once

// The health report of the host, its repair, and the count of the infrastructure cluster's
// nodes (K3s when the configuration status file says so, the Docker swarm otherwise).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/platform/text/error.h"
#include "shared/platform/text/format.h"

namespace common {

// Tells whether the caller has gone (its client closed the connection); empty: it never goes.
using CallerGone = std::function<bool()>;

// Runs the tool with "-web" and returns the report's bytes. A missing tool or report is its file
// error; a failed run (it cannot start or exits non-zero; standard-error text alone is no
// failure) is "ErrInternalError" with the standard-error text and the run failure as cause.
//
// Calls share runs: a call that arrives while a report run is in progress waits for the next one,
// which answers every call that arrived meanwhile with its result. So each call gets the report
// of a run that began after it arrived, and at most one report run is in progress and one waits,
// however many calls come. A run whose callers have all gone by the time it would begin is not
// started (those calls fail). Runs of the tool, here and in AutofixReport, happen one at a time,
// and each run reads the report it wrote.
platform::Result<std::string> HealthReport(const CallerGone& gone = {});

// Runs the tool with "-autofix", then, when that left a report file, with "-web", and returns the
// report's bytes. A failed report run's message holds the standard error of both runs. Failures
// as HealthReport; without a report after the repair the report run does not happen. Calls share
// runs as HealthReport's do, among themselves: a repair and its report run count as one run.
platform::Result<std::string> AutofixReport(const CallerGone& gone = {});

// The same calls without a thread of their own while they wait: each joins a run as above and
// returns at once; the run takes a thread of its own, and when it ends, done is called on that
// thread with its result. gone is called there too, when the run is about to begin.
using ReportDone = std::function<void(platform::Result<std::string>)>;
void AwaitHealthReport(CallerGone gone, ReportDone done);
void AwaitAutofixReport(CallerGone gone, ReportDone done);

// Nodes of the infrastructure cluster.
struct InfraNodesStatus {
  std::int64_t NodesCount = 0;
  std::int64_t NodesReady = 0;
  std::vector<std::string> NodesDown;  // in the cluster's order; null in JSON when empty

  template <class V>
  void Fields(V& v) {
    v("nodescount", NodesCount);
    v("nodesready", NodesReady);
    v("nodesdown", NodesDown);
  }
  void FmtFields(platform::FmtRecord& r) const {
    r("NodesCount", NodesCount);
    r("NodesReady", NodesReady);
    r("NodesDown", NodesDown);
  }
};

// Counts the K3s nodes through three fixed `bash -c` pipelines around `kubectl get nodes`; a
// pipeline that cannot run or ends non-zero fails the count (its standard error does not).
platform::Result<InfraNodesStatus> getK3sInfra();

// Counts the swarm nodes from `docker node ls`; a listing that fails or writes anything to
// standard error fails the count ("ErrInternalError" with the standard-error text).
platform::Result<InfraNodesStatus> getDockerInfra();

// The node count that the configuration status file selects: K3s when its member "k3s" is true
// or the text "true", Docker otherwise. Fails when the file cannot be read, is not a JSON object,
// or the count fails (each logged "Sending node status interface as nil").
platform::Result<InfraNodesStatus> CheckInfraNodes();

}  // namespace common
