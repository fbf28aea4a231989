#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace platform {

// Every fixed absolute path of the system goes through here. When QEL_HOST_ROOT was set at
// start, that directory is put in front of the path, so tests and local runs work on a tree
// of their own; otherwise the path is returned unchanged. Relative paths are never changed.
std::string HostPath(std::string_view path);

// The host root in force ("" when unset). Read once from the environment.
const std::string& HostRoot();

// A time that tests may set: under a host root only (tests and local runs), the environment
// variable may name it in whole milliseconds (1 to 99999), so that a test of a time-out need not
// wait for the real one, or a test under load is not cut short by it; otherwise `standard`.
std::chrono::milliseconds HostRootTime(std::string_view variable,
                                       std::chrono::milliseconds standard);
// The same, where only a time shorter than `standard` counts.
std::chrono::milliseconds HostRootShorterTime(std::string_view variable,
                                              std::chrono::milliseconds standard);

// Where a test may cut the service short: under a host root only, while the environment
// variable below is set, every write of a file or of a store node passes here first with its
// name (a file's base name, "rm:" and the base name for a removal, "zk:" and the node names for
// a store write) and writes "write <name>#<n>" to standard error, n counting that name's writes
// from 1. At the write that the variable names ("<name>#<n>", or "<name>" for the first) it
// writes "paused before <name>#<n>" instead and waits for ever, so that the test can kill the
// process there. Otherwise it does nothing.
inline constexpr std::string_view kPauseBeforeWriteEnv = "QEL_PAUSE_BEFORE_WRITE";
void BeforeWrite(std::string_view name);

}  // namespace platform
