/*
 * Quotes a text as a JSON string whatever bytes come in: ASCII goes byte by byte, with control
 * characters and < > & escaped, and the rest is decoded as UTF-8 and copied, escaped or replaced.
 */
#include "microservices/common/api/rest/log_hook.h"

#include "shared/platform/utf8.h"

namespace rest {

std::string JsonString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      s.remove_prefix(1);
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    std::size_t size = 0;
    char32_t r = platform::Utf8Decode(s, &size);
    // The size tells a broken byte from a genuine U+FFFD, which takes three bytes and is copied;
    // each broken byte gives its own replacement.
    if (r == platform::kRuneError && size == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out += s.substr(0, size);
    }
    s.remove_prefix(size);
  }
  return out + "\"";
}

}  // namespace rest
