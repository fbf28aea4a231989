#include "config/common/k3s.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "shared/platform/hostpath.h"
#include "shared/platform/os.h"
#include "shared/platform/run.h"
#include "shared/qlog/qlog.h"
#include "shared/vxterr/error.h"

namespace common {
namespace {

using platform::Err;

const qlog::LogFields& Log() {
  static const qlog::LogFields fields{std::string(qlog::kModQelConfig),
                                      std::string(qlog::kOpExecute), nullptr};
  return fields;
}

// The file error of path, or none when it exists; only_missing ignores every other failure to
// examine it.
Err Examine(const std::string& path, bool only_missing) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return nullptr;
  const int e = errno;
  if (only_missing && e != ENOENT) return nullptr;
  return platform::NewError(platform::OsErrorText("stat", path, e));
}

bool HoldsLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// Values that must reach the script as plain arguments, never as options or several lines.
bool IsPlainArgument(std::string_view s) {
  return !s.starts_with('-') && !HoldsLineBreak(s) && s.find('\0') == std::string_view::npos;
}

// Serialises the look for the identity file with its creation, so that two requests at once do
// not both find it missing.
std::mutex& IdentityFileMutex() {
  static std::mutex mu;
  return mu;
}

platform::RunResult RunExtService(std::vector<std::string> args) {
  args.insert(args.begin(), {"sh", platform::HostPath(kExtServiceScript)});
  return platform::RunProgram({.args = std::move(args)});
}

}  // namespace

Err IsDataMigrated() {
  Log().Debugf("Received to check if data is migrated");
  const std::string check = platform::HostPath(kDataMigratedCheck);
  if (Err missing = Examine(check, true)) {
    Log().Errorf("Data migration check not found: %v", missing);
    return missing;
  }
  platform::RunResult r = platform::RunProgram({.args = {check}});
  Log().Debugf("Data migrated %v and %v", r.err, r.out);
  if (r.error) {
    Log().Errorf("Error while checking data migrated %s, %v", r.err, r.error);
    return r.error;
  }
  Log().Infof("data migration is done before k3s %v", r.out);
  return nullptr;
}

Err PrepareForK3sHA(const MetaProperties& ids) {
  if (HoldsLineBreak(ids.Brokerid) || HoldsLineBreak(ids.Clusterid))
    return vxterr::New(vxterr::ErrInvalidInput, "Broker identity holds a line break");
  const std::string path = platform::HostPath(kBrokerIdentityFile);
  std::lock_guard lock(IdentityFileMutex());
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return nullptr;
  if (const int e = errno; e != ENOENT) {
    Err err = platform::NewError(platform::OsErrorText("stat", path, e));
    Log().Errorf("Cannot create %s", path);
    return err;
  }
  const std::string content =
      "cluster.id=" + ids.Clusterid + "\nversion=0\nbroker.id=" + ids.Brokerid + "\n";
  if (Err err = platform::WriteFileWhole(path, content, 0644)) {
    if (err->Error().starts_with("open ")) {
      Log().Errorf("Cannot create %s", path);
    } else {
      Log().Errorf("Cannot write to file meta.properties");
    }
    return err;
  }
  return nullptr;
}

Err LeaveSwarmAndActivateK3s() {
  if (Err missing = Examine(platform::HostPath(kExtServiceScript), true)) {
    Log().Errorf("Infra script not found: %v", missing);
    return missing;
  }
  platform::RunResult leave = platform::RunProgram(
      {.args = {"docker", "swarm", "leave", "--force"}, .stderr_sink = platform::Sink::kDiscard});
  if (leave.error) {
    Log().Errorf("Error while leaving the swarm %s, %v", leave.out, leave.error);
    return leave.error;
  }
  Log().Infof("Sucessfully left swarm");
  platform::RunResult rm =
      platform::RunProgram({.args = {"docker", "network", "rm", std::string(kSwarmNetwork)},
                            .stderr_sink = platform::Sink::kDiscard});
  if (rm.error) {
    Log().Errorf("Error while removing docker network %s, %v", rm.out, rm.error);
    return rm.error;
  }
  platform::RunResult activate =
      platform::RunProgram({.args = {"sh", platform::HostPath(kActivateExtScript)},
                            .stderr_sink = platform::Sink::kDiscard});
  if (activate.error) {
    Log().Errorf("Error while activating ext on node %s, %v", activate.out, activate.error);
    return activate.error;
  }
  return nullptr;
}

Err EnableK3s(const std::vector<std::string>& hosts) {
  if (hosts.empty())
    return vxterr::New(vxterr::ErrInternalError, "Error while decoding the request");
  std::vector<std::string> args = {"enableha", hosts[0]};
  if (hosts.size() > 1) args.push_back(hosts[1]);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!IsPlainArgument(args[i]))
      return vxterr::New(vxterr::ErrInvalidInput, "Invalid high-availability argument");
  }
  platform::RunResult r = RunExtService(std::move(args));
  if (r.error) {
    Log().Errorf("Error while enabling k3s %s, %v", r.err, r.error);
    return r.error;
  }
  Log().Infof("Sucessfully enabled k3s %v", r.out);
  return nullptr;
}

Err StartK3s() {
  Log().Debugf("Received request for starting k3s");
  platform::RunResult r = RunExtService({"start"});
  if (r.error) {
    Log().Errorf("Error while starting k3s %s, %v", r.err, r.error);
    return r.error;
  }
  Log().Infof("Sucessfully started k3s %v", r.out);
  return nullptr;
}

}  // namespace common
