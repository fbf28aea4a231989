#include "tests/cmdfiles/cmdfile_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shared/qlog/qlog.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as "", which is how Record reports a command file that was
// never touched.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a program with the given arguments and waits for it; returns its exit status or -1.
int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; without the retry the child would stay unreaped and status
  // would still be 0, which reads as success.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits up to `limit` for pid to end; true when it did.
bool WaitFor(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status;
    pid_t done = waitpid(pid, &status, WNOHANG);
    // ECHILD means the child was already reaped, so a repeated wait on the same pid still counts
    // as ended.
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

CmdFileEnv& CmdFileEnv::Get() {
  static CmdFileEnv env;
  return env;
}

void CmdFileEnv::Start() {
  char dir[] = "/tmp/cmdfiles_test.XXXXXX";
  base_ = mkdtemp(dir);
  root_ = base_ + "/root";
  state_ = base_ + "/state";
  // Every fixed path of the code under test is taken under this root from here on.
  setenv("QEL_HOST_ROOT", root_.c_str(), 1);
  fs::create_directories(state_ + "/_admin/Manage_VRK");
  fs::create_directories(state_ + "/admin/Velmor/Cluster");
  fs::create_directories(root_ + "/etc/opt/velmor/Quillhaven/conf");

  log_path_ = base_ + "/qlog.txt";
  // O_APPEND makes the first log line after Reset truncates the file land at offset 0 instead of
  // at the old position.
  log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  EXPECT_EQ(qlog::QlogInit(qlog::LogConfig{.Out = log_fd_, .Level = "debug"}), nullptr);

  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    reason_ = std::string("FUSE is not usable here: /dev/fuse: ") + std::strerror(errno);
    return;
  }
  ready_ = StartMount("_admin") && StartMount("admin");
}

bool CmdFileEnv::StartMount(const std::string& name) {
  Mount mount{root_ + "/" + name};
  fs::create_directories(mount.point);
  const std::string err_path = base_ + "/" + name + ".stderr";
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    reason_ = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = CMDFILE_FUSE;
  std::string state = state_ + "/" + name;
  char* argv[] = {program.data(), state.data(), mount.point.data(), nullptr};
  int rc = posix_spawn(&mount.pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    reason_ = "cannot start " + program + ": " + std::strerror(rc);
    return false;
  }
  // The stand-in says "ready" once the mount stands, or ends when it cannot mount.
  std::string said;
  pollfd p{out[0], POLLIN, 0};
  // The 10 seconds apply to each poll, and the text may arrive in pieces, such as "rea" and then
  // "dy\n".
  while (said.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char buf[64];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (said != "ready\n") {
    if (!WaitFor(mount.pid, std::chrono::seconds(5))) {
      kill(mount.pid, SIGKILL);
      WaitFor(mount.pid, std::chrono::seconds(5));
    }
    reason_ = "cannot mount the command-file stand-in (FUSE) at " + mount.point + ": " +
              ReadWhole(err_path);
    return false;
  }
  // Only mounts that reported ready are listed, so Stop also cleans up the first when the second
  // fails.
  mounts_.push_back(mount);
  return true;
}

void CmdFileEnv::Stop() {
  bool all_unmounted = true;
  for (Mount& mount : mounts_) {
    Run({"fusermount3", "-u", mount.point});
    if (!WaitFor(mount.pid, std::chrono::seconds(5))) {
      kill(mount.pid, SIGTERM);
      if (!WaitFor(mount.pid, std::chrono::seconds(5))) {
        kill(mount.pid, SIGKILL);
        WaitFor(mount.pid, std::chrono::seconds(5));
      }
      // Run stands before the && so that this mount is still detached when an earlier one failed;
      // any failure here keeps base_ on disk.
      all_unmounted = Run({"fusermount3", "-u", "-z", mount.point}) == 0 && all_unmounted;
    }
  }
  mounts_.clear();
  EXPECT_EQ(qlog::QlogInit(qlog::LogConfig{.Out = -1, .Level = "debug"}), nullptr);
  if (log_fd_ >= 0) ::close(log_fd_);
  log_fd_ = -1;
  // Never walk into a mount that is still there.
  std::error_code ec;
  if (all_unmounted && !base_.empty()) fs::remove_all(base_, ec);
}

void CmdFileEnv::Reset() {
  // Paths are collected first, since deleting while iterating may upset the iterator. Directories
  // stay for later SetReply calls.
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(state_)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  for (const fs::path& file : files) fs::remove(file);
  if (log_fd_ >= 0 && ::ftruncate(log_fd_, 0) != 0) ADD_FAILURE() << "cannot clear the log";
}

void CmdFileEnv::SetReply(std::string_view file, std::string_view reply) {
  std::ofstream(state_ + std::string(file) + ".reply", std::ios::binary | std::ios::trunc) << reply;
}

// With a limit of 4, a 10-byte write records 4 bytes and returns 4, so the client sees a short
// write.
void CmdFileEnv::LimitWrites(std::string_view file, std::size_t limit) {
  std::ofstream(state_ + std::string(file) + ".short", std::ios::trunc) << limit;
}

std::string CmdFileEnv::Record(std::string_view file) const {
  return ReadWhole(state_ + std::string(file) + ".log");
}

// The parent directory must already exist under root_.
void CmdFileEnv::WriteHostFile(std::string_view path, std::string_view text) {
  std::ofstream(root_ + std::string(path), std::ios::binary | std::ios::trunc) << text;
}

std::string CmdFileEnv::Log() const { return ReadWhole(log_path_); }
