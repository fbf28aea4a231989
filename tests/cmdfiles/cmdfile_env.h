#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

// A host root whose command-file folders "/_admin" and "/admin" are mounts of the command-file
// stand-in (cmdfile_fuse), one process per mount, started once for the test program and
// unmounted at its end. The stand-in's state lives outside the host root: a command file F
// exists while "<state>F.reply" does, answers with that file's text, and records what it was
// sent in "<state>F.log".
class CmdFileEnv {
 public:
  static CmdFileEnv& Get();

  // Mounts the stand-ins; on failure ready() is false and reason() says why.
  void Start();
  void Stop();

  bool ready() const { return ready_; }
  const std::string& reason() const { return reason_; }
  const std::string& root() const { return root_; }

  // Removes every reply, record and write limit, so each test starts from no command files.
  void Reset();
  // Makes the command file `file` (a fixed path such as "/admin/Velmor/Cluster/ClusterConfig.cmd")
  // exist and answer `reply`.
  void SetReply(std::string_view file, std::string_view reply);
  // Makes the command file accept at most `limit` bytes per write.
  void LimitWrites(std::string_view file, std::size_t limit);
  // What the command file recorded so far ("" for nothing).
  std::string Record(std::string_view file) const;
  // Writes a regular host file under the root.
  void WriteHostFile(std::string_view path, std::string_view text);

  // The log facility's output since the last Reset().
  std::string Log() const;

 private:
  struct Mount {
    std::string point;
    pid_t pid = -1;
  };
  bool StartMount(const std::string& name);

  bool ready_ = false;
  std::string reason_;
  std::string base_;
  std::string root_;
  std::string state_;
  std::string log_path_;
  int log_fd_ = -1;
  std::vector<Mount> mounts_;
};
