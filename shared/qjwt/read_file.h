#pragma once

// Reads a whole file; failures read as the platform words them ("open <path>: ...").

#include <string>

#include "shared/platform/error.h"

namespace qjwt::detail {

platform::Result<std::string> ReadFile(const std::string& path);

}  // namespace qjwt::detail
