// Cost of running a program through platform::RunProgram against posix_spawn called directly:
// /bin/true (the fixed cost of a run), and a program writing 1 MiB to standard output (the cost
// of capturing), where the direct form reads the same pipe into a string.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shared/platform/os/run.h"

extern char** environ;

namespace {

const std::vector<std::string> kTrue = {"/bin/true"};
const std::vector<std::string> kMiB = {"/usr/bin/head", "-c", "1048576", "/dev/zero"};

std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// posix_spawn with the parent's descriptors and environment; standard output read into a
// string when capture is set.
std::size_t Direct(const std::vector<std::string>& args, bool capture) {
  std::vector<char*> argv = Argv(args);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int fds[2] = {-1, -1};
  if (capture) {
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  }
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  std::string out;
  if (capture) {
    close(fds[1]);
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (errno != EINTR) {
        break;
      }
    }
    close(fds[0]);
  }
  int status;
  waitpid(pid, &status, 0);
  return out.size();
}

std::size_t Runner(const std::vector<std::string>& args) {
  platform::RunResult r = platform::RunProgram({.args = args});
  if (r.error) std::abort();
  return r.out.size();
}

template <class F>
double MicrosPerRun(int n, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  return took.count() / n;
}

void Compare(const char* what, int n, const std::vector<std::string>& args, bool capture) {
  // Alternating rounds, so that load from elsewhere falls on both sides alike.
  double direct = 0, runner = 0;
  for (int round = 0; round < 4; ++round) {
    direct += MicrosPerRun(n, [&] { Direct(args, capture); });
    runner += MicrosPerRun(n, [&] { Runner(args); });
  }
  std::printf("%-22s direct posix_spawn %8.1f us/run, runner %8.1f us/run, ratio %.2f\n", what,
              direct / 4, runner / 4, runner / direct);
}

}  // namespace

int main() {
  if (Direct(kMiB, true) != 1 << 20 || Runner(kMiB) != 1 << 20) std::abort();
  Compare("/bin/true", 500, kTrue, false);
  Compare("1 MiB to stdout", 100, kMiB, true);
}
