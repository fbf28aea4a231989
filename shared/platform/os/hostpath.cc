/*
 * Maps absolute paths of the host onto an optional root directory and, only while such a root is
 * set, lets environment variables change time limits or halt the process before a chosen write.
 * HostRoot decides for the others: when it is empty, HostPath returns its input, the time
 * functions return the standard and BeforeWrite does nothing. The root and the halting point are
 * each read once and then kept until exit.
 */
#include "shared/platform/os/hostpath.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "shared/platform/os/env.h"

namespace platform {

const std::string& HostRoot() {
  static const std::string root = [] {
    const char* v = std::getenv("QEL_HOST_ROOT");
    // Trailing slashes go, since HostPath appends a path that starts with one: "/tmp/t/" and
    // "/etc/mtab" give "/tmp/t/etc/mtab".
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
  // At most five digits, so the sum below ends at 99999 and cannot overflow.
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

void BeforeWrite(std::string_view name) {
  static const std::optional<std::string> cut =
      HostRoot().empty() ? std::nullopt : LookupEnv(kPauseBeforeWriteEnv);
  if (!cut) return;
  static std::mutex mu;
  static std::map<std::string, int, std::less<>> counts;
  std::unique_lock lock(mu);
  auto it = counts.try_emplace(std::string(name), 0).first;
  const std::string point = it->first + "#" + std::to_string(++it->second);
  // A cut of "key.pem" or "key.pem#1" halts the first write of that name, "key.pem#2" the second.
  const bool here = *cut == point || (it->second == 1 && *cut == name);
  const std::string line = (here ? "paused before " : "write ") + point + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // The lock stays held: no other write of the process passes either.
  while (here) ::pause();
}

}  // namespace platform
