#pragma once

#include <string>
#include <string_view>

#include "shared/platform/text/error.h"

namespace platform {

// A random (version 4) UUID in its 36-character lower-case form, from the system's
// cryptographic random source; fails only when that source does.
Result<std::string> NewRandomUUID();

// Whether text is a UUID in that canonical form: 36 characters, lower-case hexadecimal digits in
// groups of 8, 4, 4, 4 and 12 joined by "-" (any version).
bool IsCanonicalUUID(std::string_view text);

}  // namespace platform
