#pragma once

// Dependency configuration: the product's dependency script sets up one infrastructure
// dependency of this host (search store, coordination store, message broker, database or
// firewall) with options chosen from the request, or reports the firewall state.

#include <string>
#include <string_view>

#include "shared/platform/json/json.h"
#include "shared/platform/text/error.h"
#include "shared/platform/text/format.h"

namespace common {

struct DependencyRequest {
  std::string DependencyType;
  std::string ConfigurationType;
  std::string IsSecure;
  std::string Port;
  std::string Username;
  // Passed to the script on its argument list, which is where the script reads it; never
  // logged.
  std::string Password;
  std::string ZkUri;

  template <class V>
  void Fields(V& v) {
    v("dependency_type", DependencyType);
    v("config_type", ConfigurationType);
    v("is_secure", IsSecure);
    v("port", Port);
    v("username", Username);
    v("password", Password, platform::kJsonSecret);
    v("zk_uri", ZkUri);
  }
};

// The reply of "firewall-state".
struct FirewallResp {
  std::string Status;

  template <class V>
  void Fields(V& v) {
    v("Status", Status);
  }
};

// Whether the dependency script is missing (only a missing file counts); the file error then.
platform::Err DependencyScriptMissing();

// Runs the dependency script for the request and returns its standard output. Refused with
// "ErrInvalidInput" and nothing run: an unknown dependency type, an option value that begins
// with "-", holds NUL, CR or LF or is longer than 4,096 bytes, and a password that holds NUL, CR
// or LF or is longer than 4,096 bytes (it may begin with "-"). A failed script is
// "ErrInternalError" with its standard-error text as message ("firewall-state": an empty message)
// and the run failure as cause.
platform::Result<std::string> ConfigureDependency(const DependencyRequest& req);

}  // namespace common
