/*
 * Joins the two by plain concatenation: trailing slashes of the root, which is read once at first
 * use, are stripped, so "/t/" and "/etc" give "/t/etc".
 */
#include "shared/platform/hostpath.h"

#include <cstdlib>

namespace platform {

const std::string& HostRoot() {
  static const std::string root = [] {
    const char* v = std::getenv("QEL_HOST_ROOT");
    std::string r = v ? v : "";
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
  }();
  return root;
}

std::string HostPath(std::string_view path) {
  const std::string& root = HostRoot();
  if (root.empty() || path.empty() || path.front() != '/') return std::string(path);
  return root + std::string(path);
}

}  // namespace platform
