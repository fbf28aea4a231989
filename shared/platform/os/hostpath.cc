#include "shared/platform/os/hostpath.h"

#include <algorithm>
#include <cstdlib>

#include "shared/platform/os/env.h"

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

std::chrono::milliseconds HostRootTime(std::string_view variable,
                                       std::chrono::milliseconds standard) {
  if (HostRoot().empty()) return standard;
  auto text = LookupEnv(variable);
  if (!text || text->empty() || text->size() > 5) return standard;
  long ms = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return standard;
    ms = ms * 10 + (c - '0');
  }
  return ms > 0 ? std::chrono::milliseconds(ms) : standard;
}

std::chrono::milliseconds HostRootShorterTime(std::string_view variable,
                                              std::chrono::milliseconds standard) {
  return std::min(HostRootTime(variable, standard), standard);
}

}  // namespace platform
