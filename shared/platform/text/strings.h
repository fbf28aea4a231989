#pragma once

// String helpers whose exact rules callers rely on.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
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

// Text for an HTML page: "<", ">", "&", '"' and "'" as "&lt;", "&gt;", "&amp;", "&#34;" and
// "&#39;", all else as it is.
std::string HtmlEscape(std::string_view s);

// Appends value to out, cut after its first max bytes and then marked "...(cut, N bytes)" with
// N its whole size, so that a log line shows a bounded part of a value of any size.
void AppendCut(std::string& out, std::string_view value, std::size_t max);
// The value as AppendCut writes it.
std::string Cut(std::string_view value, std::size_t max);

// ASCII case mapping; other bytes are kept.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Why text cannot travel as one line (a value of the service's environment, one argument of a
// program, a field of a line of a file), "" when it can: "holds NUL" (the C side would cut it
// short there) or "holds a line break" (CR or LF: whatever reads it line by line would see two).
std::string_view LineBreakFault(std::string_view text);

// A number written in decimal digits only, at most max; nothing for anything else (a sign, a
// blank, an empty text, or more than max however many digits it has). Never throws or wraps.
std::optional<std::uint64_t> ParseDecimal(std::string_view text, std::uint64_t max);

// A TCP port in decimal digits only, from 1 to 65535; nothing for anything else, so that a port
// such as 119315 is refused rather than wrapped to 53779 by the C library.
std::optional<std::uint16_t> ParsePort(std::string_view text);

}  // namespace platform
