#pragma once

// Running a program from an argument list, never through a shell string, with one text for every
// outcome that replies and logs show ("exit status 3", "signal: killed",
// `exec: "nosuch": executable file not found in $PATH`, "fork/exec /x: permission denied").
//
//   platform::RunResult r = platform::RunProgram({.args = {"systemctl", "is-active", unit}});
//   if (r.error) ... r.err (standard error), r.error->Error() ("exit status 3") ...
//
// Safe to call from many threads at once. It installs no signal handler and reaps only its own
// child. The child gets default signal dispositions and an empty signal mask, and no descriptor
// of the service other than the three it is given (listening sockets, log files and the pipes of
// other children stay behind).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "shared/platform/text/error.h"

namespace platform {

// Where a child's standard output or standard error goes.
enum class Sink {
  kCapture,  // into the result's buffer of that stream
  kDiscard,  // to /dev/null
  kStdout,   // standard error only: wherever standard output goes, interleaved in write order
             // (one stream with standard output when that is captured)
};

// Every member has an initializer, so callers name only what they set:
// RunProgram({.args = {...}, .stderr_sink = Sink::kStdout}).
struct RunOptions {
  // args[0] names the program: a name without "/" is looked up in the PATH of the service's
  // environment table (platform::GetEnv), anything else is used as the path itself (pass fixed
  // product paths through platform::HostPath first). The whole list is the child's argv. An
  // argument holding NUL, CR or LF (platform::LineBreakFault) is refused and nothing runs: no
  // program of the service receives one, whatever a caller failed to check.
  std::vector<std::string> args{};
  // "NAME=value" entries; the service's environment table (platform::EnvList) when not given.
  std::optional<std::vector<std::string>> env{};
  // Bytes fed to standard input, which is then closed; /dev/null when not given.
  std::optional<std::string> stdin_data{};
  Sink stdout_sink = Sink::kCapture;
  Sink stderr_sink = Sink::kCapture;
  // None by default. When it passes, the child is killed with SIGKILL and whatever it wrote so
  // far is kept; output a grandchild writes afterwards is not waited for.
  std::optional<std::chrono::milliseconds> time_limit{};
};

struct RunResult {
  // False: the program could not be started (error holds why; nothing ran).
  bool started = false;
  // True when it ended through exit (exit_code is then its status).
  bool exited = false;
  // The exit status; -1 when it could not start or a signal ended it.
  int exit_code = -1;
  // The signal that ended it, 0 otherwise.
  int signal = 0;
  // It was killed because the time limit passed.
  bool timed_out = false;
  // The path that was (or would have been) executed.
  std::string path;
  // Captured standard output (with standard error when that was sent to Sink::kStdout), and
  // captured standard error.
  std::string out;
  std::string err;
  // None exactly when the program started and exited with status 0. Otherwise one of the texts:
  // "exit status N", "signal: <name>", "exec: ..." or "fork/exec <path>: <errno text>".
  Err error;
};

// Runs the program to its end (or to the time limit) and reaps it.
RunResult RunProgram(const RunOptions& options);

// The text of a wait status: "exit status 3", "signal: terminated" (with " (core dumped)" when
// the child dumped core).
std::string WaitStatusText(int wait_status);

// The name of a signal in those texts: "killed", "terminated", "segmentation fault"; "signal 34"
// beyond the named ones.
std::string SignalName(int sig);

}  // namespace platform
