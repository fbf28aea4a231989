#pragma once

// UTF-8 helpers: an invalid or truncated sequence decodes as U+FFFD of size 1, which every text
// form of the service relies on.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the first rune of s (s non-empty); *size gets its byte length (1 for invalid bytes).
char32_t Utf8Decode(std::string_view s, std::size_t* size);

// Appends the UTF-8 form of r (U+FFFD for surrogates and values past U+10FFFF).
void Utf8Append(std::string& out, char32_t r);

// Number of runes in s, counting each invalid byte as one.
std::size_t Utf8RuneCount(std::string_view s);

// The leading part of s holding at most n runes.
std::string_view Utf8Prefix(std::string_view s, std::size_t n);

// Unicode's printable test of the quoting: L, M, N, P, S categories and U+0020.
bool IsPrint(char32_t r);

}  // namespace platform
