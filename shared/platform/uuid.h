#pragma once

#include <string>

#include "shared/platform/error.h"

namespace platform {

// A random (version 4) UUID in its 36-character lower-case form, from the system's
// cryptographic random source; fails only when that source does.
Result<std::string> NewRandomUUID();

}  // namespace platform
