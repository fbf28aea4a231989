/*
 * Finds the CA, certificate and key files by testing the relative path first and the host path
 * second; nothing is opened here.
 */
#include "shared/tlscipher/client_files.h"

#include <sys/stat.h>

#include <cerrno>

#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"

namespace tlscipher {

bool doesFileExists(const std::string& path) {
  struct stat st;
  // errno is read only after stat has failed. A refusal such as EACCES counts as present, so the
  // later read reports it.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::string FindCertFile(std::string_view relative, std::string_view fixed) {
  std::string local(relative);
  if (doesFileExists(local)) return local;
  std::string host = platform::HostPath(fixed);
  return doesFileExists(host) ? host : local;
}

ClientFiles FindClientFiles() {
  return ClientFiles{FindCertFile(kCAFileLocal, platform::kCAFile),
                     FindCertFile(kCertFileLocal, platform::kServerCertFile),
                     FindCertFile(kKeyFileLocal, platform::kServerKeyFile)};
}

}  // namespace tlscipher
