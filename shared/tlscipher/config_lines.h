#pragma once

#include <string_view>
#include <vector>

namespace tlscipher::detail {

// The lines of a settings file: split at line feeds only (a final line feed leaves an empty
// last line, which every reader ignores).
inline std::vector<std::string_view> SplitLines(std::string_view content) {
  std::vector<std::string_view> lines;
  for (;;) {
    const size_t nl = content.find('\n');
    lines.push_back(content.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    content.remove_prefix(nl + 1);
  }
}

}  // namespace tlscipher::detail
