/*
 * Lower-cases UTF-8 text one rune at a time: decode, map, append. ASCII is mapped by arithmetic,
 * and other runes go through towlower_l.
 */
#include "shared/platform/text/lower.h"

#include <locale.h>
#include <wctype.h>

#include "shared/platform/text/utf8.h"

namespace platform {

std::string UnicodeToLower(std::string_view s) {
  // The C.UTF-8 locale carries Unicode's case tables whatever the process locale is.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t size = 0;
    char32_t r = Utf8Decode(s, &size);
    s.remove_prefix(size);
    if (r < 0x80) {
      out.push_back(static_cast<char>(r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r));
      continue;
    }
    // Without the locale, runes beyond ASCII are kept unchanged; U+FFFD from invalid input skips
    // the mapping.
    if (utf8 && r != kRuneError)
      r = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(r), utf8));
    Utf8Append(out, r);
  }
  return out;
}

}  // namespace platform
