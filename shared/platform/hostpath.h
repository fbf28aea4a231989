#pragma once

#include <string>
#include <string_view>

namespace platform {

// Every fixed absolute path of the system goes through here. When QEL_HOST_ROOT was set at
// start, that directory is put in front of the path, so tests and local runs work on a tree
// of their own; otherwise the path is returned unchanged. Relative paths are never changed.
std::string HostPath(std::string_view path);

// The host root in force ("" when unset). Read once from the environment.
const std::string& HostRoot();

}  // namespace platform
