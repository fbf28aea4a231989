/*
 * Clears up after file writes that were cut short. The server pair's installation is settled
 * first; then a list of paths is built, and each path is swept for leftovers, with a log line for
 * every one removed. The sweep covers the pair's files too.
 */
#include "config/common/recovery.h"

#include <string>
#include <string_view>
#include <vector>

#include "config/common/certs.h"
#include "microservices/common/crypt/crypt.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/qlog/qlog.h"

namespace common {
namespace {

// Adds a slash only where dir lacks one: "/a" and "/a/" both give "/a/x" for the name "x".
std::string Join(std::string dir, std::string_view name) {
  if (!dir.ends_with('/')) dir += '/';
  return dir + std::string(name);
}

// Every file the service writes whole.
std::vector<std::string> OwnFiles() {
  // The sweep looks at nothing but this list, so a file that is newly written whole has to be
  // added here or its leftovers stay.
  std::vector<std::string> files = ServerPairFiles();
  for (std::string_view path :
       {platform::kCAFile, platform::kServerCertFile, platform::kServerKeyFile,
        platform::kQelConfigFile, platform::kConfigStatusFile, platform::kBrokerIdentityFile}) {
    files.push_back(platform::HostPath(path));
  }
  // Two directories by two names: four paths, listed whether or not the files exist.
  for (const std::string& dir : {platform::HostPath(platform::kKeyPairDir),
                                 platform::HostPath(platform::kFallbackCertsDir)}) {
    for (std::string_view name : {qcrypt::kPrivateKeyFile, qcrypt::kPublicKeyFile}) {
      files.push_back(Join(dir, name));
    }
  }
  for (const std::string& dir :
       {platform::HostPath(platform::kQelCredsDir), platform::HostPath(platform::kEtcDir),
        std::string(qcrypt::kDefaultCredsDir)}) {
    for (std::string_view name : {qcrypt::kKeyFileName, qcrypt::kCredsFileName}) {
      files.push_back(Join(dir, name));
    }
  }
  return files;
}

}  // namespace

void RecoverInterruptedWrites() {
  FinishServerPairInstall();
  for (const std::string& file : OwnFiles()) {
    for (const std::string& left : platform::RemoveWriteLeftovers(file)) {
      qlog::LogFields{qlog::kModQelConfig, qlog::kOpInit}.Infof(
          "Removed %s, left behind by a write of %s that was cut short", left, file);
    }
  }
}

}  // namespace common
