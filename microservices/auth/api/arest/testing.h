#pragma once

// The directory state for tests (library arest_testing).

#include <optional>
#include <string>

#include "microservices/auth/adb/adb.h"
#include "shared/qldap/conn.h"

namespace arest {

// A copy of the directory state.
struct DirectoryState {
  std::optional<adb::LDAPConfig> config;  // the copy; its ProxyCred is always empty
  std::string proxy_cred;                 // decrypted
  std::optional<qldap::TrustPool> pool;   // none: the host's bundle
  qldap::DialOptions tls;
};
DirectoryState DirectoryStateForTest();
// Puts the directory state back as at process start.
void ResetDirectoryStateForTest();

}  // namespace arest
