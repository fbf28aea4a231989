#include "shared/platform/text/quote.h"

#include <cstdint>
#include <cstring>

#include "shared/platform/text/utf8.h"

namespace platform {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 15]);
}

void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    Utf8Append(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out.append("\\x");
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out.append("\\u");
    AppendHex(out, r, 4);
  } else {
    out.append("\\U");
    AppendHex(out, r, 8);
  }
}

// Whether a byte goes into a quoted text as it is: printable ASCII but the quote and backslash.
bool Plain(char c) { return c >= ' ' && c <= '~' && c != '"' && c != '\\'; }

// Whether all eight bytes of w are plain, tested at once: no byte below 0x20, none with the top
// bit set, none equal to 0x7f, '"' or '\\'.
bool AllPlain(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return ((w & kHigh) | below_space | has_zero(w ^ (kOnes * 0x7f)) | has_zero(w ^ (kOnes * '"')) |
          has_zero(w ^ (kOnes * '\\'))) == 0;
}

// The end of the run of plain bytes of s that starts at i.
std::size_t PlainRunEnd(std::string_view s, std::size_t i) {
  while (i + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (!AllPlain(w)) break;
    i += 8;
  }
  while (i < s.size() && Plain(s[i])) ++i;
  return i;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    // A run of printable ASCII, the common case, goes over as it is.
    const std::size_t j = PlainRunEnd(s, i);
    if (j > i) {
      out.append(s, i, j - i);
      i = j;
      continue;
    }
    std::size_t size;
    char32_t r = Utf8Decode(s.substr(i), &size);
    if (r == kRuneError && size == 1) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscapedRune(out, r, '"');
    }
    i += size;
  }
  out.push_back('"');
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

std::string QuoteRune(char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'');
  out.push_back('\'');
  return out;
}

namespace {

bool Bare(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string LogValue(std::string_view text, bool force_quote) {
  std::string out;
  AppendLogValue(out, text, force_quote);
  return out;
}

void AppendLogValue(std::string& out, std::string_view text, bool force_quote) {
  if (!force_quote && Bare(text)) {
    out.append(text);
  } else {
    AppendQuoted(out, text);
  }
}

}  // namespace platform
