#pragma once

// Go's string helpers where their behaviour matters to callers.

#include <string>
#include <string_view>

namespace platform {

// Go's unicode.IsSpace: ASCII white space, U+0085, U+00A0 and the Unicode space separators.
bool IsSpace(char32_t r);

// Go's strings.TrimSpace: removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// ASCII case mapping; other bytes are kept.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

}  // namespace platform
