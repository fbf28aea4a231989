#pragma once

// String helpers whose exact rules callers rely on.

#include <concepts>
#include <string>
#include <string_view>

namespace platform {

// White space: ASCII white space, U+0085, U+00A0 and the Unicode space separators.
bool IsSpace(char32_t r);

// Removes leading and trailing white space (as IsSpace has it).
std::string_view TrimSpace(std::string_view s);
// The same for a temporary, returned as an owned string so nothing dangles.
template <class S>
requires std::same_as<S, std::string> std::string TrimSpace(S&& s) {
  return std::string(TrimSpace(std::string_view(s)));
}

// The value of a hexadecimal digit of either case, -1 for any other character.
int HexDigitValue(char c);

// The bytes for which needs_escape is true written as "%XX" (upper-case hexadecimal), all other
// bytes as they are.
std::string PercentEncode(std::string_view s, bool (*needs_escape)(unsigned char c));

// ASCII case mapping; other bytes are kept.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

}  // namespace platform
