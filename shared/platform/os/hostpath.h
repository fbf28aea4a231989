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

}  // namespace platform
