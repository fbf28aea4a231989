/*
 * Carries out the steps of the move to K3s, mostly by running scripts and docker and passing their
 * run errors back unchanged. Where a step needs a file or takes request values, these are checked
 * before anything runs, so a refused request changes nothing. Success is judged by the run error,
 * while output goes to the log. The one state shared between requests is the mutex that guards
 * creation of the identity file.
 */
#include "config/common/k3s.h"

#include <mutex>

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

// The file error of a missing file; any other failure to examine it is left to what runs it.
Err Missing(const std::string& path) {
  // The flag separates a missing file from other failures, for which this returns null just as for
  // a file that exists.
  bool missing = false;
  Err err = platform::Stat(path, &missing);
  return missing ? err : nullptr;
}

// Serialises the look for the identity file with its creation, so that two requests at once do
// not both find it missing.
std::mutex& IdentityFileMutex() {
  // A function-local static is built once, on first use, even when threads arrive together.
  static std::mutex mu;
  return mu;
}

// Callers give just the script's own arguments: {"start"} becomes sh, the script path, start.
platform::RunResult RunExtService(std::vector<std::string> args) {
  args.insert(args.begin(), {"sh", platform::HostPath(platform::kExtServiceScript)});
  return platform::RunProgram({.args = std::move(args)});
}

}  // namespace

Err IsDataMigrated() {
  qlog::Debugf("Received to check if data is migrated");
  const std::string check = platform::HostPath(platform::kDataMigratedCheck);
  if (Err missing = Missing(check)) {
    qlog::Errorf("Data migration check not found: %v", missing);
    return missing;
  }
  // The check is started directly, not through sh like the scripts below, so it has to be
  // executable itself.
  platform::RunResult r = platform::RunProgram({.args = {check}});
  qlog::Debugf("Data migrated %v and %v", r.err, r.out);
  if (r.error) {
    qlog::Errorf("Error while checking data migrated %s, %v", r.err, r.error);
    return r.error;
  }
  qlog::Infof("data migration is done before k3s %v", r.out);
  return nullptr;
}

Err PrepareForK3sHA(const MetaProperties& ids) {
  // The broker parses the file line by line.
  if (Err err = CheckRequestValues(ValueRule::kPrintable,
                                   {{"Brokerid", ids.Brokerid}, {"Clusterid", ids.Clusterid}})) {
    return err;
  }
  const std::string path = platform::HostPath(platform::kBrokerIdentityFile);
  // Held until return, so the existence test and the write form one step for threads of this
  // process.
  std::lock_guard lock(IdentityFileMutex());
  bool absent = false;
  // Three outcomes: no error means the file exists and is kept, an error without the absent flag
  // is returned, and absence falls through to the write.
  if (Err err = platform::Stat(path, &absent); !err) {
    return nullptr;
  } else if (!absent) {
    qlog::Errorf("Cannot create %s", path);
    return err;
  }
  // Clusterid "c1" and Brokerid "2" give the lines cluster.id=c1, version=0 and broker.id=2. The
  // check above rejects line breaks, so a value cannot add a line of its own.
  const std::string content =
      "cluster.id=" + ids.Clusterid + "\nversion=0\nbroker.id=" + ids.Brokerid + "\n";
  if (Err err = platform::WriteFileWhole(path, content, 0644)) {
    // The error's text just selects the log message; the caller gets the same error either way.
    if (err->Error().starts_with("open ")) {
      qlog::Errorf("Cannot create %s", path);
    } else {
      qlog::Errorf("Cannot write to file meta.properties");
    }
    return err;
  }
  return nullptr;
}

Err LeaveSwarmAndActivateK3s() {
  // Comes before the first docker command because nothing here rejoins the swarm if a later step
  // fails.
  if (Err missing = Missing(platform::HostPath(platform::kExtServiceScript))) {
    qlog::Errorf("Infra script not found: %v", missing);
    return missing;
  }
  // Standard error is discarded in all three runs, so the failure logs show standard output
  // instead.
  platform::RunResult leave = platform::RunProgram(
      {.args = {"docker", "swarm", "leave", "--force"}, .stderr_sink = platform::Sink::kDiscard});
  if (leave.error) {
    qlog::Errorf("Error while leaving the swarm %s, %v", leave.out, leave.error);
    return leave.error;
  }
  // "Sucessfully" here and below: log texts that readers of the log match, misspelling included.
  qlog::Infof("Sucessfully left swarm");
  platform::RunResult rm =
      platform::RunProgram({.args = {"docker", "network", "rm", std::string(kSwarmNetwork)},
                            .stderr_sink = platform::Sink::kDiscard});
  if (rm.error) {
    qlog::Errorf("Error while removing docker network %s, %v", rm.out, rm.error);
    return rm.error;
  }
  platform::RunResult activate =
      platform::RunProgram({.args = {"sh", platform::HostPath(platform::kActivateExtScript)},
                            .stderr_sink = platform::Sink::kDiscard});
  if (activate.error) {
    qlog::Errorf("Error while activating ext on node %s, %v", activate.out, activate.error);
    return activate.error;
  }
  return nullptr;
}

Err EnableK3s(const std::vector<std::string>& hosts) {
  if (hosts.empty())
    return vxterr::New(vxterr::ErrInternalError, "Error while decoding the request");
  // Hosts a, b and c give enableha a b; the third is dropped.
  std::vector<std::string> args = {"enableha", hosts[0]};
  if (hosts.size() > 1) args.push_back(hosts[1]);
  // Both reach the script as arguments of their own.
  const std::string_view second = args.size() > 2 ? std::string_view(args[2]) : "";
  // The second value is empty when one host was given. It is a view into args, so the check has to
  // finish before args is moved into the run below.
  if (Err err = CheckRequestValues(ValueRule::kPlainArgument,
                                   {{"element 1", args[1]}, {"element 2", second}})) {
    return err;
  }
  platform::RunResult r = RunExtService(std::move(args));
  if (r.error) {
    qlog::Errorf("Error while enabling k3s %s, %v", r.err, r.error);
    return r.error;
  }
  qlog::Infof("Sucessfully enabled k3s %v", r.out);
  return nullptr;
}

Err StartK3s() {
  qlog::Debugf("Received request for starting k3s");
  platform::RunResult r = RunExtService({"start"});
  if (r.error) {
    qlog::Errorf("Error while starting k3s %s, %v", r.err, r.error);
    return r.error;
  }
  qlog::Infof("Sucessfully started k3s %v", r.out);
  return nullptr;
}

}  // namespace common
