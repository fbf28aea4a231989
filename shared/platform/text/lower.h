#pragma once

#include <string>
#include <string_view>

namespace platform {

// Every rune through Unicode's simple lower-case mapping ("ΣΑΣ" gives
// "σασ", "İ" gives "i"), an invalid byte as U+FFFD.
std::string UnicodeToLower(std::string_view s);

}  // namespace platform
