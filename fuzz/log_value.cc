// The quoting and the log-value rule: a quoted value is one double-quoted line without raw
// control bytes, and a bare value is exactly the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared/platform/text/quote.h"

namespace {

void CheckQuoted(const std::string& q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  for (unsigned char c : q) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckQuoted(platform::Quote(text));
  std::string bare = platform::LogValue(text);
  if (!bare.empty() && bare.front() == '"') {
    CheckQuoted(bare);
  } else if (bare != text) {
    std::abort();
  }
  CheckQuoted(platform::LogValue(text, true));
  if (size >= 4) {
    char32_t r = static_cast<char32_t>(data[0]) | static_cast<char32_t>(data[1]) << 8 |
                 static_cast<char32_t>(data[2]) << 16 | static_cast<char32_t>(data[3]) << 24;
    std::string q = platform::QuoteRune(r);
    if (q.size() < 3 || q.front() != '\'' || q.back() != '\'') std::abort();
  }
  return 0;
}
