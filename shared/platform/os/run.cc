/*
 * Starts a program with posix_spawn, feeds and drains its standard streams through pipes, and
 * turns the way it ended into a RunResult. RunProgram checks the arguments, settles the path,
 * builds argv, envp and the pipes, and spawns; a failure up to that point returns early with
 * started still false. Pump then moves the bytes, AwaitExit holds the exit to the same deadline,
 * and waitpid collects the status that WaitStatusText puts into words. The parent must drop its
 * copies of the child's pipe ends before Pump runs, since Pump relies on end of file to finish.
 */
#include "shared/platform/os/run.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string_view>

#include "shared/platform/os/env.h"
#include "shared/platform/os/fd.h"
#include "shared/platform/os/os.h"
#include "shared/platform/text/quote.h"
#include "shared/platform/text/strings.h"

namespace platform {
namespace {

// Indexed by Linux signal number, so the order is fixed: slot 9 is "killed", slot 15 "terminated",
// slot 31 the last. Slot 0 is no signal and holds a null pointer that must not reach std::string.
constexpr const char* kSignalNames[] = {
    nullptr,
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

// The text of a program that cannot be found or run: `exec: "name": why`.
Err ExecError(std::string_view name, std::string_view why) {
  return NewError("exec: " + Quote(name) + ": " + std::string(why));
}

// The error number is a parameter because posix_spawn returns its error instead of setting errno.
Err StartError(std::string_view path, int errnum) {
  return NewError(OsErrorText("fork/exec", path, errnum));
}

// A file (not a directory) with an execute bit.
bool IsExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // One execute bit of owner, group or other is enough. Whether this process may use that bit
  // shows only at the spawn, as "permission denied".
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Finds a name without "/" on the service's PATH. An empty PATH entry means the working
// directory, whose hits are refused, so that a program is never taken from wherever the service
// happens to run.
Result<std::string> LookPath(const std::string& name) {
  const std::string path_var = GetEnv("PATH");
  std::size_t start = 0;
  // The <= lets a trailing colon count as an empty last entry: for "/bin:" the second turn starts
  // at 5, equal to the size, and yields "". An empty PATH skips the loop and ends as not found.
  while (!path_var.empty() && start <= path_var.size()) {
    std::size_t colon = path_var.find(':', start);
    if (colon == std::string::npos) colon = path_var.size();
    std::string dir = path_var.substr(start, colon - start);
    start = colon + 1;
    if (dir.empty()) dir = ".";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // With trailing slashes gone, "/opt/bin//" gives "/opt/bin/tool", "./" is treated as ".", and
    // "/" stays whole and gives "/tool".
    std::string candidate;
    if (dir == ".") {
      candidate = name;
    } else {
      candidate = dir == "/" ? "/" + name : dir + "/" + name;
    }
    if (!IsExecutable(candidate)) continue;
    // A hit under a relative entry such as "bin" ends the search with an error; later entries are
    // not tried.
    if (candidate.front() != '/') {
      return Fail(ExecError(name, "cannot run executable found relative to current directory"));
    }
    return candidate;
  }
  return Fail(ExecError(name, "executable file not found in $PATH"));
}

// c_str() consumers stop at the first NUL, so such a string would reach the child cut short.
bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

struct Pipe {
  UniqueFd r;
  UniqueFd w;
  // O_CLOEXEC is set as the pipe is created, leaving no moment in which a program started by
  // another thread could inherit an end. On failure errno is left for the caller to report.
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r.Reset(fds[0]);
    w.Reset(fds[1]);
    return true;
  }
};

// Ties the destroy calls to scope, so the early return after a failed spawn releases both objects
// too.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Writing to a child that stopped reading raises SIGPIPE in the writing thread. The signal is
// blocked in this thread while feeding standard input, and one it raised is taken back, so
// neither this process's disposition nor other threads are involved.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    // Read before blocking, so the destructor can tell an earlier pending SIGPIPE from one raised
    // here.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
  }
  ~PipeSignalGuard() {
    // A pending SIGPIPE does not queue, so if one was pending before, taking one back would
    // swallow that one. This must happen before the old mask returns, or unblocking would deliver
    // the signal.
    if (raised_ && !was_pending_) {
      const timespec zero{0, 0};
      while (::sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t pipe_set_;
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// Moves data between the child's pipes and the buffers until both output pipes reach their end
// or the deadline passes. Returns false when the deadline passed.
bool Pump(UniqueFd& in_fd, std::string_view input, UniqueFd& out_fd, UniqueFd& err_fd,
          std::string& out, std::string& err,
          const std::optional<std::chrono::steady_clock::time_point>& deadline,
          PipeSignalGuard* guard) {
  std::size_t written = 0;
  // A zero-byte write would return 0, which neither branch below treats as finished, so the
  // descriptor would stay open and the loop would not end.
  if (in_fd && input.empty()) in_fd.Reset();
  char buf[65536];
  while (out_fd || err_fd || in_fd) {
    // The three arrays run in parallel and are rebuilt each turn, so closed descriptors drop out.
    // A null sink marks the input pipe.
    pollfd fds[3];
    nfds_t n = 0;
    UniqueFd* owners[3];
    std::string* sinks[3];
    if (out_fd) {
      fds[n] = {out_fd.get(), POLLIN, 0};
      owners[n] = &out_fd;
      sinks[n++] = &out;
    }
    if (err_fd) {
      fds[n] = {err_fd.get(), POLLIN, 0};
      owners[n] = &err_fd;
      sinks[n++] = &err;
    }
    if (in_fd) {
      fds[n] = {in_fd.get(), POLLOUT, 0};
      owners[n] = &in_fd;
      sinks[n++] = nullptr;
    }
    int timeout = -1;
    if (deadline) {
      // Rounding up turns 0.4 ms left into 1 ms; truncation would give 0 and end the wait early.
      // The cap of 1 << 30 ms, about 12 days, keeps the value within int, and a poll that ends
      // sooner just goes round again.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    int ready = ::poll(fds, n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;  // cannot happen with valid descriptors; the wait that follows still reaps
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Tested against 0 rather than POLLIN, because a hang-up may arrive as POLLHUP alone and
      // still has to be read as end of file.
      if (fds[i].revents == 0) continue;
      UniqueFd& fd = *owners[i];
      if (sinks[i] == nullptr) {
        // The descriptor is non-blocking, so a write may take only part: if 65536 bytes of 4 MiB
        // go in, the next write starts at offset 65536.
        ssize_t w = ::write(fd.get(), input.data() + written, input.size() - written);
        if (w > 0) {
          written += static_cast<std::size_t>(w);
          // Closing after the last byte is what gives the child end of file; a program like cat
          // would otherwise keep waiting.
          if (written == input.size()) fd.Reset();
        } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
          // The child closed its standard input: the rest is dropped, which is no failure.
          if (errno == EPIPE && guard) guard->Raised();
          fd.Reset();
        }
        continue;
      }
      ssize_t r = ::read(fd.get(), buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.Reset();
      }
    }
  }
  return true;
}

// Waits for the child to end, up to the deadline. Returns false when the deadline passed first.
bool AwaitExit(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  // Through syscall(): glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
  const UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return true;  // no pidfd: the plain wait that follows has no limit
  bool ended = false;
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // A pidfd turns readable when the process ends. Polling it does not reap the child, so the
    // status is still there for waitpid.
    pollfd p{fd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    // Only a poll timeout (0) counts as not ended; an error other than EINTR is left to the
    // waitpid that follows.
    ended = ready != 0;
    break;
  }
  return ended;
}

}  // namespace

std::string SignalName(int sig) {
  if (sig > 0 && sig < static_cast<int>(std::size(kSignalNames))) return kSignalNames[sig];
  return "signal " + std::to_string(sig);
}

// Takes the raw status from waitpid, not an exit code: 3 << 8 gives "exit status 3", and 11 | 0x80
// gives "signal: segmentation fault (core dumped)".
std::string WaitStatusText(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(wait_status));
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return "exit status unknown";
}

RunResult RunProgram(const RunOptions& options) {
  RunResult result;
  if (options.args.empty() || options.args[0].empty()) {
    result.error = NewError("exec: no command");
    return result;
  }
  const std::string& name = options.args[0];
  for (std::size_t i = 0; i < options.args.size(); ++i) {
    if (std::string_view fault = LineBreakFault(options.args[i]); !fault.empty()) {
      result.error = ExecError(name, "argument " + std::to_string(i) + " " + std::string(fault));
      return result;
    }
  }
  // Any slash, even in "./tool", bypasses PATH and with it the refusal of relative hits.
  if (name.find('/') == std::string::npos) {
    auto found = LookPath(name);
    if (!found) {
      result.error = found.error();
      return result;
    }
    result.path = *found;
  } else {
    result.path = name;
  }

  // A local copy that has to outlive the spawn, because envp points into its strings.
  const std::vector<std::string> env = options.env ? *options.env : EnvList();
  bool bad_string = HasNul(result.path);
  for (const auto& e : env) bad_string = bad_string || HasNul(e);
  if (bad_string) {
    result.error = StartError(result.path, EINVAL);
    return result;
  }
  std::vector<char*> argv;
  argv.reserve(options.args.size() + 1);
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Pipe in, out, err;
  // Standard error sent to kStdout gets no pipe of its own, so result.err stays empty in that
  // case.
  const bool capture_out = options.stdout_sink != Sink::kDiscard;
  const bool capture_err = options.stderr_sink == Sink::kCapture;
  if ((options.stdin_data && !in.Open()) || (capture_out && !out.Open()) ||
      (capture_err && !err.Open())) {
    result.error = StartError(result.path, errno);
    return result;
  }

  SpawnSetup setup;
  posix_spawn_file_actions_t* fa = setup.actions();
  if (options.stdin_data) {
    ::posix_spawn_file_actions_adddup2(fa, in.r.get(), 0);
  } else {
    ::posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (capture_out) {
    ::posix_spawn_file_actions_adddup2(fa, out.w.get(), 1);
  } else {
    ::posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the order added, so descriptor 1 must already be in place here: 2 then
  // follows it to the pipe or to /dev/null.
  if (options.stderr_sink == Sink::kStdout) {
    ::posix_spawn_file_actions_adddup2(fa, 1, 2);
  } else if (capture_err) {
    ::posix_spawn_file_actions_adddup2(fa, err.w.get(), 2);
  } else {
    ::posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Whatever else is open in the service, with or without close-on-exec, stays behind.
  ::posix_spawn_file_actions_addclosefrom_np(fa, 3);

  posix_spawnattr_t* attr = setup.attr();
  // Ignored signals and the blocked mask survive an exec, so both are reset. The two sets take
  // effect only through the flags.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(attr, &none);
  ::posix_spawnattr_setsigdefault(attr, &all);
  ::posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, result.path.c_str(), fa, attr, argv.data(), envp.data());
  if (rc != 0) {
    result.error = StartError(result.path, rc);
    return result;
  }
  result.started = true;
  // If out.w or err.w stayed open here, Pump would never see end of file; if in.r did, writing to
  // a dead child would not fail with EPIPE.
  in.r.Reset();
  out.w.Reset();
  err.w.Reset();
  // A blocking write larger than the free pipe space could stall this thread while the child
  // stalls on its full output pipe. The flag belongs to the write end alone, so the child's
  // standard input still blocks as usual.
  if (in.w) ::fcntl(in.w.get(), F_SETFL, ::fcntl(in.w.get(), F_GETFL) | O_NONBLOCK);

  std::optional<std::chrono::steady_clock::time_point> deadline;
  // One absolute time point serves both Pump and AwaitExit, so the limit covers the whole run
  // rather than each stage.
  if (options.time_limit) deadline = std::chrono::steady_clock::now() + *options.time_limit;
  bool finished;
  {
    std::optional<PipeSignalGuard> guard;
    if (in.w) guard.emplace();
    finished = Pump(in.w, options.stdin_data ? std::string_view(*options.stdin_data) : "", out.r,
                    err.r, result.out, result.err, deadline, guard ? &*guard : nullptr);
    in.w.Reset();
  }
  // The output may end before the child does (it closed it, or nothing was captured).
  if (finished && deadline) finished = AwaitExit(pid, *deadline);
  // The child is not yet reaped, so its pid cannot have been reused when the kill is sent.
  if (!finished) {
    result.timed_out = true;
    ::kill(pid, SIGKILL);
  }
  out.r.Reset();
  err.r.Reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.error = NewError("wait: " + ErrnoText(errno));
      return result;
    }
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  // The error follows the wait status alone, so a child killed at the deadline reads "signal:
  // killed" and only timed_out tells it from another SIGKILL.
  if (!result.exited || result.exit_code != 0) result.error = NewError(WaitStatusText(status));
  return result;
}

}  // namespace platform
