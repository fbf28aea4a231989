#pragma once

// The directory state of arest.cc, shared with the package's test library (testing.cc), which
// reads it and puts it back as at start.

#include <optional>
#include <shared_mutex>
#include <string>

#include "microservices/auth/adb/adb.h"
#include "shared/qldap/conn.h"

namespace arest::detail {

struct State {
  std::shared_mutex mu;
  std::optional<qldap::TrustPool> pool;
  std::optional<adb::LDAPConfig> config;
  std::string proxy_cred;
  qldap::DialOptions tls;
};

State& TheState();

}  // namespace arest::detail
