/*
 * Text helpers for trimming, escaping, cutting, ASCII case mapping and strict number parsing.
 * TrimSpace decodes UTF-8 and asks IsSpace about whole runes, while the escaping and case
 * functions work byte by byte. Cut builds on AppendCut and ParsePort on ParseDecimal, so a changed
 * rule reaches both. TrimSpace returns a view into its argument, which must outlive the result.
 */
#include "shared/platform/text/strings.h"

#include <charconv>
#include <string>

#include "shared/platform/text/utf8.h"

namespace platform {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range ends before U+200B, the zero-width space, which is not trimmed.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // s.size() means that no other rune than white space was seen yet. For "  x y " start becomes 2
  // and end moves to 3, then 5, which keeps the inner space.
  std::size_t start = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size;
    char32_t r = Utf8Decode(s.substr(i), &size);
    if (!IsSpace(r)) {
      if (start == s.size()) start = i;
      end = i + size;
    }
    i += size;
  }
  if (start == s.size()) return s.substr(0, 0);
  return s.substr(start, end - start);
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentEncode(std::string_view s, bool (*needs_escape)(unsigned char c)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that a byte such as 0xE9 shifts to index 14 and not to a negative one.
  for (unsigned char c : s) {
    if (needs_escape(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void AppendCut(std::string& out, std::string_view value, std::size_t max) {
  if (value.size() <= max) {
    out += value;
    return;
  }
  out += value.substr(0, max);
  out += "...(cut, ";
  out += std::to_string(value.size());
  out += " bytes)";
}

std::string Cut(std::string_view value, std::size_t max) {
  std::string out;
  AppendCut(out, value, max);
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  // One pass over the input, so the "&" of an inserted reference is not escaped again.
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte UTF-8 characters are 0x80 or above and never match the ASCII range.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view LineBreakFault(std::string_view text) {
  // Tested first, so a text with both faults reports NUL.
  if (text.find('\0') != std::string_view::npos) return "holds NUL";
  if (text.find_first_of("\r\n") != std::string_view::npos) return "holds a line break";
  return "";
}

std::optional<std::uint64_t> ParseDecimal(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  // from_chars reports 2^64 and above through ec instead of wrapping; smaller numbers are held to
  // max here.
  if (ec != std::errc() || at != end || value > max) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  auto port = ParseDecimal(text, 65535);
  // The bound of 65535 above makes the narrowing cast lossless.
  if (!port || *port == 0) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

}  // namespace platform
