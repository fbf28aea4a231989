#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/platform/text/error.h"

// The service's environment. Variables that requests set ("ZK_URI", "DB_URI", ...) live in this
// guarded table instead of the process environment, since setenv races with every getenv of
// other threads. The table starts as a copy of the process environment, taken at first use;
// the service's own readers read it and programs the service starts receive EnvList().
namespace platform {

// The longest value SetEnv takes. Every program the service starts receives the whole table,
// and the kernel bounds each entry and the whole list.
inline constexpr std::size_t kMaxEnvValue = 4096;

// Why value cannot go into the table, "" when it can: it holds NUL, CR or LF (see
// LineBreakFault: every later program start would fail, or read a line too many), or it is
// longer than kMaxEnvValue bytes.
std::string_view EnvValueFault(std::string_view value);

// The value, "" when unset.
std::string GetEnv(std::string_view name);
// The value, nothing when unset.
std::optional<std::string> LookupEnv(std::string_view name);
// Sets the variable. A value EnvValueFault refuses leaves the table as it was and is the error
// ("cannot set ZK_URI: the value holds a line break"): the last line behind the checks of the
// routes, which refuse such values before they change anything.
Err SetEnv(std::string_view name, std::string_view value);
void UnsetEnv(std::string_view name);
// "NAME=value" entries for a child process, sorted by name.
std::vector<std::string> EnvList();

}  // namespace platform
