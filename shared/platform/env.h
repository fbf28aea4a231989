#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The service's environment. Variables that requests set ("ZK_URI", "DB_URI", ...) live in this
// guarded table instead of the process environment, since setenv races with every getenv of
// other threads. The table starts as a copy of the process environment, taken at first use;
// the service's own readers read it and programs the service starts receive EnvList().
namespace platform {

// The value, "" when unset.
std::string GetEnv(std::string_view name);
// The value, nothing when unset.
std::optional<std::string> LookupEnv(std::string_view name);
void SetEnv(std::string_view name, std::string_view value);
void UnsetEnv(std::string_view name);
// "NAME=value" entries for a child process, sorted by name.
std::vector<std::string> EnvList();

}  // namespace platform
