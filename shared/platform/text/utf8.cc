/*
 * Decodes and encodes UTF-8 one rune at a time. Utf8RuneCount and Utf8Prefix both step with
 * Utf8Decode, so they agree on where each rune ends.
 */
#include "shared/platform/text/utf8.h"

namespace platform {

char32_t Utf8Decode(std::string_view s, std::size_t* size) {
  *size = 1;
  if (s.empty()) {
    *size = 0;
    return kRuneError;
  }
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return b0;
  std::size_t n;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    // Continuation bytes cannot start a rune, C0 and C1 would start only overlong forms, and F5
    // upwards lies past U+10FFFF.
    return kRuneError;
  }
  if (s.size() < n) return kRuneError;
  for (std::size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kRuneError;
    // Each continuation byte adds six bits: C2 B5 gives (0x02 << 6) | 0x35 = 0xB5.
    r = (r << 6) | (b & 0x3F);
  }
  // The minimum refuses overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  *size = n;
  return r;
}

void Utf8Append(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::size_t Utf8RuneCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    std::size_t size;
    // The rest is non-empty here, so size is at least 1 and the loop moves on.
    Utf8Decode(s.substr(i), &size);
    i += size;
  }
  return count;
}

std::string_view Utf8Prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    std::size_t size;
    Utf8Decode(s.substr(i), &size);
    i += size;
  }
  // The cut falls between runes, and the result is a view into the caller's bytes.
  return s.substr(0, i);
}

}  // namespace platform
