#include "config/common/activate.h"

#include <string>
#include <vector>

#include "config/common/request_values.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/platform/os/run.h"
#include "shared/qlog/qlog.h"
#include "shared/vxterr/error.h"

namespace common {
namespace {

using platform::Err;

// The script's path after the name check, or the refusal.
platform::Result<std::string> ScriptPath(std::string_view name) {
  if (!IsPlainScriptName(name))
    return platform::Fail(vxterr::New(vxterr::ErrInvalidInput, "Invalid script name"));
  return platform::HostPath(std::string(platform::kScriptDir) + std::string(name));
}

// The file error of a missing script; any other failure to examine it is left to the shell.
Err MissingScript(const std::string& path) {
  bool missing = false;
  Err err = platform::Stat(path, &missing);
  return missing ? err : nullptr;
}

// Runs the shell with the arguments; any standard-error text fails the run as its exit does.
Err RunStrict(std::vector<std::string> args, std::string_view not_found_log) {
  const std::string& path = args[1];
  if (Err missing = MissingScript(path)) {
    qlog::Errorf(not_found_log, missing);
    return missing;
  }
  platform::RunResult r = platform::RunProgram({.args = std::move(args)});
  if (r.error || !r.err.empty()) {
    Err err = vxterr::New(vxterr::ErrInternalError, r.err, r.error);
    qlog::Errorf("Writing : %v", err);
    return err;
  }
  qlog::Debug(r.out);
  return nullptr;
}

}  // namespace

bool IsPlainScriptName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Err RunActivateScript(std::string_view name) {
  auto path = ScriptPath(name);
  if (!path) return path.error();
  return RunStrict({std::string(platform::kScriptShell), *path}, "Activate script not found: %v");
}

Err RunDockerSubnetScript(std::string_view name, std::string_view subnet) {
  auto path = ScriptPath(name);
  if (!path) return path.error();
  // The script's one argument: "--help" or a second line would change what it does.
  if (Err err = CheckRequestValues(ValueRule::kPlainArgument, {{"DockerSubnet", subnet}})) {
    return err;
  }
  return RunStrict({std::string(platform::kScriptShell), *path, std::string(subnet)},
                   "Docker subnet script not found: %v");
}

Err RunHAActivateScript(std::string_view name) {
  auto path = ScriptPath(name);
  if (!path) return path.error();
  if (Err missing = MissingScript(*path)) {
    qlog::Errorf("Activate script not found: %v", missing);
    return missing;
  }
  platform::RunResult r =
      platform::RunProgram({.args = {std::string(platform::kScriptShell), *path}});
  if (!r.started) return r.error;
  if (r.exited && r.exit_code == 0) return nullptr;
  if (r.exited || r.signal != 0) {
    qlog::Errorf("Exit Status of %s : %d", *path, r.exit_code);
    return r.error;
  }
  // The child could not be waited for: it ran, and its end is unknown.
  qlog::Errorf("cmd.Wait: %v", r.error);
  return nullptr;
}

}  // namespace common
