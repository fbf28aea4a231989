#include "config/common/health.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "config/common/status_file.h"
#include "shared/platform/json/json.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/platform/os/run.h"
#include "shared/qlog/qlog.h"
#include "shared/vxterr/error.h"

namespace common {
namespace {

using platform::Err;
using platform::Fail;
using platform::Result;

constexpr std::string_view kControlPlanes = "kubectl get nodes | grep -c 'control-plane'";
constexpr std::string_view kDownCount =
    "kubectl get nodes -o jsonpath='{range .items[*]}{@.metadata.name}:{range "
    "@.status.conditions[*]}{@.type}={@.status};{end}{end}' | grep -oE 'Ready=(False|Unknown)' | "
    "wc -l";
constexpr std::string_view kReadyConditions =
    "kubectl get nodes -o jsonpath='{range .items[*]}{@.metadata.name}:{range "
    "@.status.conditions[3]}{@.type}={@.status};{end}{end}'";

// One run of the health tool at a time: a run rewrites the report that another request may be
// about to read.
std::mutex& HealthToolMutex() {
  static std::mutex mu;
  return mu;
}

// The runs of one kind of call. A call joins the run that has not begun yet (making one when
// there is none) and waits, holding no thread. When no run of the kind is in progress, a thread
// of the kind's own takes the run on: the run begins once it has the tool, calls that come until
// then join it, and its result answers them all. Calls that come after it began join the next
// run, which the same thread takes on next, so a caller never gets a report older than its call.
class SharedRuns {
 public:
  using Work = Result<std::string> (*)();

  explicit SharedRuns(Work work) : work_(work) {}

  void Join(CallerGone gone, ReportDone done) {
    {
      std::lock_guard lock(mu_);
      if (!next_) next_ = std::make_shared<Run>();
      next_->callers.push_back({std::move(gone), std::move(done)});
      if (running_) return;  // the runs' thread takes this run on next
      running_ = true;
    }
    try {
      std::thread([this] { TakeRunsOn(); }).detach();
    } catch (const std::system_error& e) {
      std::shared_ptr<Run> run;
      {
        std::lock_guard lock(mu_);
        run = std::exchange(next_, nullptr);
        running_ = false;
      }
      Answer(*run,
             Fail(platform::NewError(std::string("the health tool cannot run: ") + e.what())));
    }
  }

 private:
  struct Caller {
    CallerGone gone;
    ReportDone done;
  };
  struct Run {
    std::vector<Caller> callers;
  };

  // The runs, one after another, until none waits.
  void TakeRunsOn() {
    for (;;) {
      Result<std::string> result =
          Fail(platform::NewError("the health tool's run ended by an exception"));
      std::shared_ptr<Run> run;
      try {
        std::lock_guard tool(HealthToolMutex());
        // From here on calls join the next run.
        {
          std::lock_guard lock(mu_);
          run = std::exchange(next_, nullptr);
        }
        result =
            AllGone(*run)
                ? Fail(platform::NewError("the health tool was not run: every caller had gone"))
                : work_();
      } catch (...) {
        // No caller waits for ever: an exception of the run is its callers' error.
      }
      if (run) Answer(*run, result);
      std::lock_guard lock(mu_);
      if (!next_) {
        running_ = false;
        return;
      }
    }
  }

  // Once the run has begun its callers neither leave nor join, so the list is read unlocked.
  static bool AllGone(const Run& run) {
    return std::ranges::all_of(run.callers,
                               [](const Caller& caller) { return caller.gone && caller.gone(); });
  }

  static void Answer(Run& run, const Result<std::string>& result) {
    for (Caller& caller : run.callers) caller.done(result);
  }

  const Work work_;
  std::mutex mu_;
  bool running_ = false;       // the runs' thread is at work
  std::shared_ptr<Run> next_;  // the run that has not begun, gathering callers
};

// A call that waits on its own thread for the run it joins.
Result<std::string> CallAndWait(SharedRuns& runs, const CallerGone& gone) {
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  std::future<Result<std::string>> result = answer->get_future();
  runs.Join(gone, [answer](Result<std::string> r) { answer->set_value(std::move(r)); });
  return result.get();
}

Err ToolMissing(const std::string& tool) {
  Err err = platform::Stat(tool);
  if (err) qlog::Errorf("QEL Health Binary not found, err: %v\n", err);
  return err;
}

// Runs the tool with one option, adding its standard error to err_text; a run that cannot start
// or exits non-zero is "ErrInternalError" with all of err_text as message.
Err RunTool(const std::string& tool, const char* option, std::string& err_text,
            std::string_view failed_log) {
  platform::RunResult r = platform::RunProgram({.args = {tool, option}});
  err_text += r.err;
  if (!r.error) return nullptr;
  Err err = vxterr::New(vxterr::ErrInternalError, err_text, r.error);
  qlog::Errorf(failed_log, err);
  return err;
}

Result<std::string> ReadReport(const std::string& report) {
  auto content = platform::ReadFile(report);
  if (!content) {
    qlog::Errorf("Error reading QEL Health Status file, err: %v\n", content.error());
    return Fail(content.error());
  }
  return content;
}

// A count as a program printed it: a sign and decimal digits, clamped to the range; anything
// else counts as 0, never as a failure.
std::int64_t CountOf(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::uint64_t n = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    if (!overflow) {
      n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
      overflow = n > kMax + 1;
    }
  }
  if (negative)
    return overflow ? std::numeric_limits<std::int64_t>::min() : static_cast<std::int64_t>(0 - n);
  return overflow || n > kMax ? std::numeric_limits<std::int64_t>::max()
                              : static_cast<std::int64_t>(n);
}

// strings.Split: n separators give n+1 pieces, so "" gives one empty piece.
std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> pieces;
  for (;;) {
    std::size_t at = text.find(sep);
    pieces.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::string WithoutLineFeeds(std::string text) {
  std::erase(text, '\n');
  return text;
}

// Runs one pipeline through bash; its standard output without line feeds.
Result<std::string> Pipeline(std::string_view pipeline, std::string_view failed_log) {
  platform::RunResult r = platform::RunProgram(
      {.args = {"bash", "-c", std::string(pipeline)}, .stderr_sink = platform::Sink::kDiscard});
  if (r.error) {
    qlog::Errorf(failed_log, r.error);
    return Fail(r.error);
  }
  return WithoutLineFeeds(std::move(r.out));
}

Result<InfraNodesStatus> Unavailable(Err err) {
  qlog::Errorf("Sending node status interface as nil");
  return Fail(std::move(err));
}

Result<std::string> ReportRun() {
  const std::string tool = platform::HostPath(platform::kHealthTool);
  const std::string report = platform::HostPath(platform::kHealthReportFile);
  if (Err err = ToolMissing(tool)) return Fail(err);
  std::string err_text;
  if (Err err = RunTool(tool, "-web", err_text, "Getting Health Status failed : %v"))
    return Fail(err);
  if (Err err = platform::Stat(report)) {
    qlog::Errorf("QEL Health Status file not found, err: %v\n", err);
    return Fail(err);
  }
  return ReadReport(report);
}

Result<std::string> AutofixRun() {
  const std::string tool = platform::HostPath(platform::kHealthTool);
  const std::string report = platform::HostPath(platform::kHealthReportFile);
  if (Err err = ToolMissing(tool)) return Fail(err);
  std::string err_text;
  if (Err err = RunTool(tool, "-autofix", err_text, "Autofixing QEL Server failed : %v"))
    return Fail(err);
  if (Err err = platform::Stat(report)) {
    qlog::Error(err);
    return Fail(err);
  }
  if (Err err = RunTool(tool, "-web", err_text, "Getting Health Status failed : %v"))
    return Fail(err);
  return ReadReport(report);
}

SharedRuns& ReportRuns() {
  static SharedRuns* runs = new SharedRuns(ReportRun);
  return *runs;
}

SharedRuns& AutofixRuns() {
  static SharedRuns* runs = new SharedRuns(AutofixRun);
  return *runs;
}

}  // namespace

Result<std::string> HealthReport(const CallerGone& gone) { return CallAndWait(ReportRuns(), gone); }

Result<std::string> AutofixReport(const CallerGone& gone) {
  return CallAndWait(AutofixRuns(), gone);
}

void AwaitHealthReport(CallerGone gone, ReportDone done) {
  ReportRuns().Join(std::move(gone), std::move(done));
}

void AwaitAutofixReport(CallerGone gone, ReportDone done) {
  AutofixRuns().Join(std::move(gone), std::move(done));
}

Result<InfraNodesStatus> getK3sInfra() {
  auto nodes = Pipeline(kControlPlanes, "Unable to get K3s cluster node list: %v");
  if (!nodes) return Fail(nodes.error());
  InfraNodesStatus status;
  const std::int64_t count = CountOf(*nodes);
  qlog::Debugf("kubectl get nodes | grep -c control-plane :: %s %d", *nodes, count);
  auto down = Pipeline(kDownCount, "Unable to get K3s cluster down node list: %v");
  if (!down) return Fail(down.error());
  const std::int64_t down_count = CountOf(*down);
  qlog::Debugf("kubectl get down nodes count %s %d", *down, down_count);
  status.NodesCount = count;
  status.NodesReady = count - down_count;
  if (down_count <= 0) return status;
  auto listing = Pipeline(kReadyConditions, "Unable to get K3s cluster down node list: %v");
  if (!listing) return Fail(listing.error());
  for (const std::string& piece : Split(*listing, ';')) {
    std::vector<std::string> parts = Split(piece, ':');
    if (parts.size() == 2 && (parts[1] == "Ready=False" || parts[1] == "Ready=Unknown"))
      status.NodesDown.push_back(parts[0]);
  }
  return status;
}

Result<InfraNodesStatus> getDockerInfra() {
  platform::RunResult r = platform::RunProgram(
      {.args = {"docker", "node", "ls", "--format", "\"{{.Hostname}},{{.Status}}\""}});
  if (r.error || !r.err.empty()) {
    Err err = vxterr::New(vxterr::ErrInternalError, r.err, r.error);
    qlog::Errorf("Unable to get Docker node list: %v", err);
    return Fail(err);
  }
  qlog::Debug(r.out);
  std::vector<std::string> pieces = Split(r.out, '\n');
  InfraNodesStatus status;
  std::int64_t down = 0;
  for (const std::string& piece : pieces) {
    if (piece.find("Down") == std::string::npos) continue;
    ++down;
    std::string_view host = std::string_view(piece).substr(0, piece.find(','));
    while (!host.empty() && host.front() == '"') host.remove_prefix(1);
    while (!host.empty() && host.back() == '"') host.remove_suffix(1);
    status.NodesDown.emplace_back(host);
  }
  status.NodesCount = static_cast<std::int64_t>(pieces.size()) - 1;
  status.NodesReady = status.NodesCount - down;
  return status;
}

Result<InfraNodesStatus> CheckInfraNodes() {
  auto content = platform::ReadFile(platform::HostPath(platform::kConfigStatusFile));
  if (!content) return Unavailable(content.error());
  auto parsed = platform::JsonParseWhole(*content);
  if (!parsed) return Unavailable(parsed.error());
  if (!parsed->is_object()) return Unavailable(platform::NewError("not a JSON object"));
  auto k3s = parsed->find("k3s");
  const bool on_k3s =
      k3s != parsed->end() && ((k3s->is_boolean() && k3s->get<bool>()) ||
                               (k3s->is_string() && k3s->get_ref<const std::string&>() == "true"));
  auto status = on_k3s ? getK3sInfra() : getDockerInfra();
  if (!status) return Unavailable(status.error());
  qlog::Infof("Sending node status interface: %v", *status);
  return status;
}

}  // namespace common
