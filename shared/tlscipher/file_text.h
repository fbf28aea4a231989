#pragma once

#include <string>
#include <string_view>

#include "shared/platform/error.h"

// File reading and trimming with the platform's rules, for the settings readers.
namespace tlscipher::detail {

// The whole file; fails with the OS error text ("open <path>: no such file or directory").
platform::Result<std::string> ReadFile(const std::string& path);

// The text without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace tlscipher::detail
