// The configuration service's process: options, log file, log facility, the HTTPS service, and
// then nothing but waiting for an interrupt or termination signal.

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "config/api/configrest/start.h"
#include "config/common/recovery.h"
#include "config/options.h"
#include "microservices/common/db/sqldb/sqldb.h"
#include "shared/platform/os/fd.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/platform/text/timefmt.h"
#include "shared/qjwt/access_rules.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/qzk.h"

namespace {

int g_signal_pipe[2] = {-1, -1};

void OnStopSignal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
}

void WriteStderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  config::ParsedOptions parsed =
      config::ParseOptions(args, argc > 0 ? argv[0] : "qelconfiguration");
  if (parsed.status != config::ParsedOptions::Status::kOk) {
    WriteStderr(parsed.message);
    return parsed.exit_code;
  }
  const config::Options& opts = parsed.options;

  // Before any thread starts: the environment the started programs and the MS SQL Server driver
  // read, the access tables that requests only read, and broken connections reported as errors
  // rather than as a signal.
  ::setenv("KAFKA_NONSECURE", opts.overrideKafkaSecure.c_str(), 1);
  sqldb::InitMsSqlDriver();
  qjwt::InitAccessRules();
  std::signal(SIGPIPE, SIG_IGN);
  // Blocks of 128 KiB and more (request bodies of up to 1 MiB, the kept static files) are mapped
  // each on its own and go back to the system when freed, whatever came before. glibc's default
  // raises that size as large blocks are freed, after which bodies read at once grow in the heap
  // by doubling, leave their smaller rooms behind, and the process keeps their pages.
  ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
  // Every connection holds a descriptor: the soft limit goes up to the hard one.
  if (struct rlimit files{};
      ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  const std::string logpath =
      parsed.logpath_given ? opts.logpath : platform::HostPath(opts.logpath);
  platform::UniqueFd log_fd(
      ::open(logpath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!log_fd) {
    platform::WriteStderrLine("Error while initializing qlog " +
                              platform::OsErrorText("open", logpath, errno));
    std::_Exit(1);
  }

  qlog::LogConfig log_config;
  log_config.Out = log_fd.get();
  log_config.Level = opts.loglvl;
  log_config.Component = "QEL-CONFIGURATION";
  // The writes cut short by the last run are finished or undone before anything uses the server
  // certificate: before the listener loads it, and before an empty -loglvl has the level node
  // of the coordination store read over a connection that presents it. Until then an empty
  // level writes every entry.
  qlog::LogConfig repair_log = log_config;
  if (repair_log.Level.empty()) repair_log.Level = "debug";
  platform::IgnoreError(qlog::QlogInit(repair_log), "it always succeeds");
  common::RecoverInterruptedWrites();

  // An empty -loglvl follows the level node of the coordination store.
  log_config.level_source = qzk::GetLogLevelW;
  if (log_config.Level.empty()) {
    platform::IgnoreError(qlog::QlogInit(log_config), "it always succeeds");
  }
  qlog::LogFields lf{qlog::kModQelConfig, qlog::kOpInit};

  // Start has written its failure's line to standard error.
  if (platform::Err err = configrest::Start(opts.port, opts.readheadertimeout, opts.writetimeout)) {
    lf.Err = err;
    lf.Errorf("Error while starting configuration service: %v", err);
    std::_Exit(1);
  }

  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    const platform::Err err = platform::NewError(platform::ErrnoText(errno));
    lf.Errorf("Error while waiting for signals: %v", err);
    platform::WriteStderrLine("Error while waiting for signals: " + err->Error());
    std::_Exit(1);
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  lf.Debugf("Waiting for Shutdown signal");
  unsigned char sig = 0;
  while (::read(g_signal_pipe[0], &sig, 1) < 0 && errno == EINTR) {
  }
  log_fd.Reset();
  // The listener and its connections are not stopped: the process ends at once, without
  // running destructors under their feet.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
