/*
 * Turns a dependency request into one run of the dependency script. ConfigureDependency chooses a
 * branch by type, checks the values which that branch passes on, logs the request, and hands an
 * argument list to Run, which puts the script path in front and maps a failure to a coded error.
 * The check has to come before the run, since nothing after it looks at the values again. The
 * firewall state is queried without Run because its errors and output are handled differently.
 */
#include "config/common/dependency_config.h"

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

// The request as logged: every field but the password.
struct LoggedRequest {
  // Held by reference, so this must not outlive the request; ConfigureDependency uses it only
  // within its own call.
  const DependencyRequest& r;
  void FmtFields(platform::FmtRecord& f) const {
    f("DependencyType", r.DependencyType);
    f("ConfigurationType", r.ConfigurationType);
    f("IsSecure", r.IsSecure);
    f("Port", r.Port);
    f("Username", r.Username);
    f("ZkUri", r.ZkUri);
  }
};

// Option values are plain arguments: the script could take one beginning with "-" for an option
// of its own, and one with a line break would split its line-based handling. The password only
// has to be one line: the script takes whatever follows "-pwd" as the password.
constexpr ValueRule kOption = ValueRule::kPlainArgument;

// The arguments leave out the script path, which Run adds. failure_log is only a view, so it has
// to refer to text that outlives the plan, as the string literals used here do.
struct Plan {
  std::vector<std::string> args;
  std::string_view failure_log;
};

platform::Result<std::string> Run(const Plan& plan) {
  std::vector<std::string> args = plan.args;
  args.insert(args.begin(), platform::HostPath(platform::kDependencyScript));
  platform::RunResult r = platform::RunProgram({.args = std::move(args)});
  if (r.error) {
    // The script's standard error becomes the message that the caller sees, while the run failure
    // stays attached as the cause.
    Err err = vxterr::New(vxterr::ErrInternalError, r.err, r.error);
    qlog::Errorf(plan.failure_log, err);
    return platform::Fail(err);
  }
  qlog::Debug(r.out);
  return r.out;
}

}  // namespace

Err DependencyScriptMissing() {
  bool missing = false;
  // A Stat failure of another kind leaves the answer null, so it does not count as a missing
  // script.
  Err err = platform::Stat(platform::HostPath(platform::kDependencyScript), &missing);
  return missing ? err : nullptr;
}

platform::Result<std::string> ConfigureDependency(const DependencyRequest& req) {
  const std::string& type = req.DependencyType;
  const LoggedRequest logged{req};
  if (type == "os") {
    // Only the values this branch passes are checked; a bad port in an "os" request, for example,
    // is not refused.
    if (Err err = CheckRequestValues(kOption, {{"is_secure", req.IsSecure}}))
      return platform::Fail(err);
    qlog::Debugf("The request is : %v", logged);
    return Run(
        {{"-type", "os", "-is_secure", req.IsSecure}, "Opensearch configuration failed: %v"});
  }
  if (type == "zk") {
    qlog::Debugf("The request is : %v", logged);
    return Run({{"-type", "zk"}, "Zookeeper configuration failed: %v"});
  }
  if (type == "kafka") {
    // Keeps the text before the first colon: "zk1:2181,zk2:2181" gives "zk1". Without a colon,
    // find returns npos and the whole text is kept. The check below therefore sees exactly what
    // the script will get.
    const std::string server = req.ZkUri.substr(0, req.ZkUri.find(':'));
    if (Err err = CheckRequestValues(
            kOption, {{"is_secure", req.IsSecure}, {"port", req.Port}, {"zk_uri", server}})) {
      return platform::Fail(err);
    }
    // A broker installed fresh on this host comes with this Java runtime; whatever else java
    // reports (or its absence) means an existing installation.
    platform::RunResult java = platform::RunProgram(
        {.args = {"java", "-version"}, .stderr_sink = platform::Sink::kStdout});
    // java prints its version to standard error, which the sink above joins to the output; without
    // that the search would find nothing. The run's own error is not examined, because a failed
    // start simply gives no match.
    const std::string fresh = java.out.find("17.0.4") != std::string::npos ? "true" : "false";
    qlog::Debugf("The request is : %v and server ip is %s and it is a fresh install %s", logged,
                 server, fresh);
    return Run({{"-type", "kafka", "-is_secure", req.IsSecure, "-port", req.Port, "-server_ip",
                 server, "-fresh", fresh},
                "Kafka configuration failed: %v"});
  }
  if (type == "database") {
    if (Err err = CheckRequestValues(ValueRule::kOneLine, {{"password", req.Password}})) {
      return platform::Fail(err);
    }
    // Only the type is logged here, not the whole record as in the other branches.
    qlog::Debugf("The request is : %v", req.DependencyType);
    return Run({{"-type", "database", "-pwd", req.Password}, "Database configuration failed: %v"});
  }
  if (type == "firewall") {
    if (Err err = CheckRequestValues(kOption, {{"config_type", req.ConfigurationType}})) {
      return platform::Fail(err);
    }
    qlog::Debugf("The request is : %v", logged);
    return Run({{"-type", "firewall", "-config_type", req.ConfigurationType},
                "Firewall configuration failed: %v"});
  }
  if (type == "firewall-state") {
    qlog::Debugf("The request is : %v", logged);
    // Standard error is discarded, so a failure has an empty message and only its cause tells what
    // went wrong. The output goes to the caller without the debug log entry that Run would write.
    platform::RunResult r = platform::RunProgram(
        {.args = {platform::HostPath(platform::kDependencyScript), "-type", "firewall-state"},
         .stderr_sink = platform::Sink::kDiscard});
    if (r.error) {
      Err err = vxterr::New(vxterr::ErrInternalError, "", r.error);
      qlog::Errorf("Firewall configuration failed: %v", err);
      return platform::Fail(err);
    }
    return r.out;
  }
  // The comparisons above are exact, so "OS" or an empty type also ends here, with nothing run.
  qlog::Errorf("Invalid dependency type ");
  return platform::Fail(vxterr::New(vxterr::ErrInvalidInput, "Invalid dependency type"));
}

}  // namespace common
