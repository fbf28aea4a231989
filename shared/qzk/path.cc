/*
 * Checks a node path component by component and stops at the first bad one.
 */
#include "shared/qzk/path.h"

namespace qzk {

bool ValidPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (part.find('\0') != std::string_view::npos) return false;
    // For "/a/b", start goes 1, 3, 5 and the loop ends past size 4.
    start = end + 1;
  }
  return true;
}

}  // namespace qzk
