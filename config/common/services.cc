/*
 * Checks service requests, passes them to systemctl and brings the product up. The three request
 * functions test the unit name and any action before a process starts, and report failures as
 * coded vxterr errors. The product start and the image script take no caller input and hand back
 * the plain error of the step that failed. Failures after the request checks are logged where they
 * occur, so callers need only pass the error on.
 */
#include "config/common/services.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "shared/mq/topic.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/platform/os/run.h"
#include "shared/qlog/qlog.h"
#include "shared/vxterr/error.h"

namespace common {
namespace {

using platform::Err;

constexpr std::array<std::string_view, 5> kRestartActions = {"restart", "start", "stop", "reload",
                                                             "try-restart"};
constexpr std::array<std::string_view, 2> kEnableActions = {"enable", "disable"};
constexpr std::array<std::string_view, 11> kUnitSuffixes = {
    ".service", ".socket", ".device", ".mount", ".automount", ".swap",
    ".target",  ".path",   ".timer",  ".slice", ".scope"};

// Compares whole strings with case, so "Restart" or "restart\n" matches nothing in the lists.
bool OneOf(std::string_view value, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The refusal of a request's unit or action, before anything runs.
Err CheckRequest(std::string_view service, std::string_view action,
                 std::span<const std::string_view> actions) {
  // The unit is tested first: a request wrong in both parts is answered with "Invalid service
  // name".
  if (!IsUnitName(service)) return vxterr::New(vxterr::ErrInvalidInput, "Invalid service name");
  if (!OneOf(action, actions))
    return vxterr::New(vxterr::ErrInvalidInput, "Invalid service action");
  return nullptr;
}

// Runs systemctl with both streams collected; stderr_fails makes any standard-error text a
// failure even after exit status 0.
Err RunServiceManager(std::vector<std::string> args, bool stderr_fails) {
  // Callers pass only what follows the program name: {"stop", "--", "x.service"} runs as systemctl
  // stop -- x.service.
  args.insert(args.begin(), "systemctl");
  platform::RunResult r = platform::RunProgram({.args = std::move(args)});
  // When only the standard-error text makes the run fail, r.error is null and the error carries
  // that text without a cause.
  if (r.error || (stderr_fails && !r.err.empty())) {
    Err err = vxterr::New(vxterr::ErrInternalError, r.err, r.error);
    qlog::Errorf("Command execution failed: %v", err);
    return err;
  }
  qlog::Debug(r.out);
  return nullptr;
}

}  // namespace

bool IsUnitName(std::string_view name) {
  // The empty test must come first, since front() on an empty view is undefined. A leading "-"
  // could be taken for an option.
  if (name.empty() || name.front() == '-') return false;
  // Bytes are read as unsigned, so those of a non-ASCII letter are 128 or more and fall outside
  // the ranges.
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '@' || c == '.' || c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return std::any_of(kUnitSuffixes.begin(), kUnitSuffixes.end(), [&](std::string_view suffix) {
    // The strict size comparison demands a name before the suffix: ".service" has 8 characters, as
    // many as the suffix, and fails, while "x.service" has 9 and passes.
    return name.size() > suffix.size() && name.ends_with(suffix);
  });
}

Err RestartService(std::string_view service, std::string_view action) {
  if (Err err = CheckRequest(service, action, kRestartActions)) return err;
  return RunServiceManager({std::string(action), "--", std::string(service)}, true);
}

Err EnableDisableService(std::string_view service, std::string_view action) {
  if (Err err = CheckRequest(service, action, kEnableActions)) return err;
  // systemctl enable reports the links it creates on standard error even when it succeeds, so that
  // text must not count as failure here.
  return RunServiceManager({std::string(action), "--", std::string(service)}, false);
}

Err CheckServiceStatus(std::string_view service) {
  if (!IsUnitName(service)) return vxterr::New(vxterr::ErrInvalidInput, "Invalid service name");
  platform::RunResult r =
      platform::RunProgram({.args = {"systemctl", "is-active", "--", std::string(service)}});
  // is-active exits non-zero for a unit that is not active, so a stopped unit normally ends here
  // and not at the comparison below.
  if (r.error) {
    Err err = vxterr::New(vxterr::ErrInternalError, r.err, r.error);
    qlog::Errorf("Command execution failed: %v", err);
    return err;
  }
  std::string_view out = r.out;
  while (out.ends_with('\n')) out.remove_suffix(1);
  if (out != "active") {
    Err err = vxterr::New(vxterr::ErrInternalError, r.err);
    qlog::Errorf("Requested service hasn't started again: %v", err);
    return err;
  }
  return nullptr;
}

Err StartQelServices() {
  // Gathers the standard output of the runs so far, so a failure's log entry also shows what the
  // earlier units printed.
  std::string output;
  for (std::string_view unit : kProductUnits) {
    platform::RunResult r =
        platform::RunProgram({.args = {"systemctl", "enable", std::string(unit)},
                              .stderr_sink = platform::Sink::kDiscard});
    output += r.out;
    if (r.error) {
      qlog::Errorf("Failed to enable services %v %s", r.error, output);
      return r.error;
    }
  }
  // Topics come before the target, so the services it starts find them in place.
  for (std::string_view topic : kProductTopics) {
    if (Err err = mq::CreateTopic(topic)) {
      qlog::Errorf("Failed to create topic %s: %v", topic, err);
      return err;
    }
  }
  platform::RunResult r =
      platform::RunProgram({.args = {"systemctl", "start", std::string(kProductTarget)},
                            .stderr_sink = platform::Sink::kDiscard});
  output += r.out;
  if (r.error) {
    qlog::Errorf("Failed to start services %v %s", r.error, output);
    return r.error;
  }
  return nullptr;
}

Err LoadDockerImages() {
  const std::string script = platform::HostPath(platform::kActivateQelScript);
  bool missing = false;
  // Only a missing script ends the call here; another Stat failure is passed over and the run is
  // still tried.
  if (Err err = platform::Stat(script, &missing); missing) {
    qlog::Errorf("activate qel script not found: %v", err);
    return err;
  }
  platform::RunResult r = platform::RunProgram({.args = {script},
                                                .stdout_sink = platform::Sink::kDiscard,
                                                .stderr_sink = platform::Sink::kDiscard});
  if (r.error) {
    qlog::Errorf("Failed to import qel docker images %v", r.error);
    return r.error;
  }
  return nullptr;
}

}  // namespace common
