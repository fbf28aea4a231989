#include "shared/platform/os/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shared/platform/os/env.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/run_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_path_ = GetEnv("PATH");
  }
  void TearDown() override {
    EXPECT_EQ(SetEnv("PATH", saved_path_), nullptr);
    fs::remove_all(dir_);
  }
  std::string WriteFile(const std::string& name, const std::string& text, fs::perms mode) {
    const std::string path = dir_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
    return path;
  }
  static RunResult Sh(const std::string& script, RunOptions opts = {}) {
    opts.args = {"/bin/sh", "-c", script};
    return RunProgram(opts);
  }
  std::string dir_;
  std::string saved_path_;
};

// The outcomes callers tell apart: ran and succeeded, ran and failed, could not start.
TEST_F(RunTest, OutcomesAndTexts) {
  const std::string noexec = WriteFile("noexec.sh", "#!/bin/sh\necho hi\n", fs::perms(0644));
  const std::string garbage = WriteFile("garbage", "neither script nor program\n", fs::perms(0755));
  const std::string no_interp = WriteFile("nointerp", "#!/nonexistent/sh\n", fs::perms(0755));
  EXPECT_EQ(SetEnv("PATH", dir_ + ":/usr/bin:/bin"), nullptr);
  struct Case {
    std::vector<std::string> args;
    bool started;
    int exit_code;
    int signal;
    std::string error;  // "" for none
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "echo out; echo warning >&2"}, true, 0, 0, "", "out\n", "warning\n"},
      {{"sh", "-c", "echo partial; echo bad >&2; exit 3"},
       true,
       3,
       0,
       "exit status 3",
       "partial\n",
       "bad\n"},
      {{"/bin/sh", "-c", "kill -KILL $$"}, true, -1, SIGKILL, "signal: killed", "", ""},
      {{"/bin/sh", "-c", "kill -SEGV $$"}, true, -1, SIGSEGV, "signal: segmentation fault", "", ""},
      {{"nosuch"}, false, -1, 0, "exec: \"nosuch\": executable file not found in $PATH", "", ""},
      {{"noexec.sh"},
       false,
       -1,
       0,
       "exec: \"noexec.sh\": executable file not found in $PATH",
       "",
       ""},
      {{"/nonexistent/prog"},
       false,
       -1,
       0,
       "fork/exec /nonexistent/prog: no such file or directory",
       "",
       ""},
      {{noexec}, false, -1, 0, "fork/exec " + noexec + ": permission denied", "", ""},
      {{dir_}, false, -1, 0, "fork/exec " + dir_ + ": permission denied", "", ""},
      {{garbage}, false, -1, 0, "fork/exec " + garbage + ": exec format error", "", ""},
      {{no_interp}, false, -1, 0, "fork/exec " + no_interp + ": no such file or directory", "", ""},
      {{}, false, -1, 0, "exec: no command", "", ""},
      {{""}, false, -1, 0, "exec: no command", "", ""},
      {{"/bin/echo", std::string("a\0b", 3)},
       false,
       -1,
       0,
       "exec: \"/bin/echo\": argument 1 holds NUL",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(no args)" : c.args.back());
    RunResult r = RunProgram({.args = c.args});
    EXPECT_EQ(r.started, c.started);
    EXPECT_EQ(r.exited, c.started && c.signal == 0);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(ErrorText(r.error), c.error.empty() ? "<nil>" : c.error);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(RunTest, FoundThroughTheServicePath) {
  WriteFile("bin/tool", "#!/bin/sh\necho \"tool $*\"\n", fs::perms(0755));
  EXPECT_EQ(SetEnv("PATH", "/nonexistent:" + dir_ + "/bin/:/usr/bin:/bin"), nullptr);
  RunResult r = RunProgram({.args = {"tool", "a b"}});
  EXPECT_EQ(ErrorText(r.error), "<nil>");
  EXPECT_EQ(r.path, dir_ + "/bin/tool");
  EXPECT_EQ(r.out, "tool a b\n");

  // A hit in a relative PATH entry is refused rather than run from the working directory.
  const std::string rel = fs::relative(dir_ + "/bin", fs::current_path()).string();
  EXPECT_EQ(SetEnv("PATH", rel), nullptr);
  r = RunProgram({.args = {"tool"}});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(ErrorText(r.error),
            "exec: \"tool\": cannot run executable found relative to current directory");
}

// Signals the service blocks or ignores are back to their defaults in the child.
TEST_F(RunTest, ChildGetsDefaultSignals) {
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
  struct sigaction ignore {
  }, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  RunResult term_run = Sh("kill -TERM $$; echo survived");
  RunResult pipe_run = Sh("kill -PIPE $$; echo survived");

  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_EQ(ErrorText(term_run.error), "signal: terminated");
  EXPECT_EQ(term_run.signal, SIGTERM);
  EXPECT_EQ(term_run.out, "");
  EXPECT_EQ(ErrorText(pipe_run.error), "signal: broken pipe");
}

TEST_F(RunTest, OutputSinks) {
  const std::string script = "echo a; echo b >&2; echo c; echo d >&2";
  RunResult combined = Sh(script, {.stderr_sink = Sink::kStdout});
  EXPECT_EQ(combined.out, "a\nb\nc\nd\n");
  EXPECT_EQ(combined.err, "");

  RunResult out_only = Sh(script, {.stderr_sink = Sink::kDiscard});
  EXPECT_EQ(out_only.out, "a\nc\n");
  EXPECT_EQ(out_only.err, "");

  RunResult none = Sh(script, {.stdout_sink = Sink::kDiscard, .stderr_sink = Sink::kStdout});
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "");
  EXPECT_EQ(none.error, nullptr);
}

TEST_F(RunTest, StandardInput) {
  const std::string input("line 1\nline\0two\n", 16);
  RunResult r = RunProgram({.args = {"/bin/cat"}, .stdin_data = input});
  EXPECT_EQ(r.out, input);

  // Without input the child reads /dev/null and ends at once.
  r = RunProgram({.args = {"/bin/cat"}});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.error, nullptr);

  // A child that never reads its input: the rest is dropped and nothing kills this process.
  r = Sh("exit 0", {.stdin_data = std::string(4 << 20, 'x')});
  EXPECT_EQ(r.error, nullptr);
}

// Each stream is read while the others are written, so no pipe fills up and stops the child.
TEST_F(RunTest, LargeStreamsAtOnce) {
  const std::size_t mib = 1 << 20;
  RunResult both =
      Sh("head -c 1048576 /dev/zero >&2 & head -c 1048576 /dev/zero | tr '\\0' o; "
         "wait");
  EXPECT_EQ(both.error, nullptr);
  EXPECT_EQ(both.out, std::string(mib, 'o'));
  EXPECT_EQ(both.err, std::string(mib, '\0'));

  std::string input(mib, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  RunResult piped = Sh("head -c 1048576 /dev/zero >&2; cat", {.stdin_data = input});
  EXPECT_EQ(piped.error, nullptr);
  EXPECT_EQ(piped.out, input);
  EXPECT_EQ(piped.err.size(), mib);
}

// An argument that holds NUL, CR or LF never reaches a program: the run is refused before
// anything is looked up or started.
TEST_F(RunTest, ArgumentsThatWouldSplitAreRefused) {
  const std::string marker = dir_ + "/ran";
  const std::string script = "touch '" + marker + "'";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"/bin/sh", "-c", script, "x\ny"}, "exec: \"/bin/sh\": argument 3 holds a line break"},
      {{"/bin/sh", "-c", script, "x\r"}, "exec: \"/bin/sh\": argument 3 holds a line break"},
      {{"/bin/sh", "-c", script + "\n"}, "exec: \"/bin/sh\": argument 2 holds a line break"},
      {{"/bin/sh", "-c", script, std::string("\0", 1)}, "exec: \"/bin/sh\": argument 3 holds NUL"},
      {{"nosuch\n"}, "exec: \"nosuch\\n\": argument 0 holds a line break"},
  };
  for (const auto& [args, error] : cases) {
    RunResult r = RunProgram({.args = args});
    EXPECT_FALSE(r.started) << error;
    EXPECT_EQ(ErrorText(r.error), error);
  }
  EXPECT_FALSE(fs::exists(marker));
  // Tabs, escapes and blanks are one argument like any other text.
  RunResult r = RunProgram({.args = {"/bin/sh", "-c", "printf %s \"$1\"", "sh", "a\tb\x1b c"}});
  EXPECT_EQ(r.out, "a\tb\x1b c");
}

TEST_F(RunTest, Environment) {
  EXPECT_EQ(SetEnv("RUN_TEST_VALUE", "a b\tc=d"), nullptr);
  RunResult r = Sh("printf %s \"$RUN_TEST_VALUE\"");
  EXPECT_EQ(r.out, "a b\tc=d");

  // A value that would make every later start fail, or hand every program a line too many, is
  // refused and the table keeps what it had; programs started afterwards still start.
  const std::pair<std::string, std::string> refused[] = {
      {"x\ny", "cannot set RUN_TEST_VALUE: the value holds a line break"},
      {"x\r", "cannot set RUN_TEST_VALUE: the value holds a line break"},
      {std::string("x\0y", 3), "cannot set RUN_TEST_VALUE: the value holds NUL"},
      {std::string(kMaxEnvValue + 1, 'v'),
       "cannot set RUN_TEST_VALUE: the value is longer than 4096 bytes"},
      {std::string(1 << 20, 'v'), "cannot set RUN_TEST_VALUE: the value is longer than 4096 bytes"},
  };
  for (const auto& [value, error] : refused) {
    EXPECT_EQ(ErrorText(SetEnv("RUN_TEST_VALUE", value)), error);
    EXPECT_EQ(GetEnv("RUN_TEST_VALUE"), "a b\tc=d");
  }
  r = Sh("printf %s \"$RUN_TEST_VALUE\"");
  EXPECT_EQ(ErrorText(r.error), "<nil>");
  EXPECT_EQ(r.out, "a b\tc=d");
  const std::string longest(kMaxEnvValue, 'v');
  EXPECT_EQ(SetEnv("RUN_TEST_VALUE", longest), nullptr);
  r = Sh("printf %s \"$RUN_TEST_VALUE\"");
  UnsetEnv("RUN_TEST_VALUE");
  EXPECT_EQ(r.out, longest);

  r = RunProgram({.args = {"/usr/bin/env"}, .env = std::vector<std::string>{"ONLY=1", "B=x y"}});
  EXPECT_EQ(r.out, "ONLY=1\nB=x y\n");

  r = RunProgram({.args = {"/usr/bin/env"}, .env = std::vector<std::string>{}});
  EXPECT_EQ(r.out, "");
}

TEST_F(RunTest, NoInheritedDescriptors) {
  // A listening socket and a file opened without close-on-exec, as a careless library might.
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(sock, 1), 0);
  int file = open((dir_ + "/open-file").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);

  // ls, a child of the shell, lists the shell's descriptors while the shell holds nothing else.
  RunResult r = Sh("ls /proc/$$/fd", {.stdin_data = "x"});
  close(sock);
  close(file);
  EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST_F(RunTest, TimeLimit) {
  // Long enough for the shell to write its line even on a loaded machine.
  RunResult r = Sh("echo started; exec sleep 600", {.time_limit = std::chrono::seconds(2)});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(ErrorText(r.error), "signal: killed");
  EXPECT_EQ(r.out, "started\n");

  // With nothing captured the limit still holds.
  r = Sh("exec sleep 600", {.stdout_sink = Sink::kDiscard,
                            .stderr_sink = Sink::kDiscard,
                            .time_limit = std::chrono::milliseconds(50)});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(ErrorText(r.error), "signal: killed");

  r = Sh("echo quick", {.time_limit = std::chrono::minutes(10)});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.error, nullptr);
}

// Children started at the same moment from many threads get only their own pipes: a pipe end
// leaking into a sibling would hold its reader open and mix up or stall the outputs.
TEST_F(RunTest, ManyThreadsAtOnce) {
  constexpr int kThreads = 8, kRuns = 25;
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRuns; ++i) {
        const std::string word = std::to_string(t) + "-" + std::to_string(i);
        RunResult r = RunProgram(
            {.args = {"/bin/sh", "-c", "echo \"$1\"; echo \"$1\" >&2; exit 7", "sh", word},
             .stdin_data = word});
        if (r.out != word + "\n" || r.err != word + "\n" || r.exit_code != 7)
          failures[t].push_back(word + ": " + r.out + "|" + r.err + "|" + ErrorText(r.error));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
}

TEST(WaitStatusTextTest, Table) {
  const std::pair<int, std::string> cases[] = {
      {0, "exit status 0"},
      {3 << 8, "exit status 3"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGTERM, "signal: terminated"},
      {SIGINT, "signal: interrupt"},
      {SIGHUP, "signal: hangup"},
      {SIGABRT, "signal: aborted"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
      {SIGSYS, "signal: bad system call"},
      {34, "signal: signal 34"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(WaitStatusText(status), text) << status;
}

}  // namespace
}  // namespace platform
