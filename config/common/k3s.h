#pragma once

// The move of the infrastructure services from the Docker swarm to K3s: the data-migration
// check, the broker identity file, leaving the swarm, enabling high availability and starting
// K3s. The work is done by the product's scripts and `docker`; the service keeps no state
// between the steps and enforces no order.

#include <string>
#include <string_view>
#include <vector>

#include "shared/platform/text/error.h"
#include "shared/platform/text/format.h"

namespace common {

// The swarm network removed after leaving the swarm.
inline constexpr std::string_view kSwarmNetwork = "qelnet";

// Runs the migration check. A missing program is its file error (nothing run); a failed run
// (cannot start, non-zero exit, signal) is the plain run failure.
platform::Err IsDataMigrated();

// The broker's identity. Request keys are the field names, matched ignoring case.
struct MetaProperties {
  std::string Brokerid;
  std::string Clusterid;

  template <class V>
  void Fields(V& v) {
    v("Brokerid", Brokerid);
    v("Clusterid", Clusterid);
  }
  void FmtFields(platform::FmtRecord& r) const {
    r("Brokerid", Brokerid);
    r("Clusterid", Clusterid);
  }
};

// Writes the identity file ("cluster.id=", "version=0", "broker.id=" lines) when it does not
// exist yet, whole and with mode 0644; an existing file stays unchanged and is no failure. A
// value holding any control character, or longer than 4,096 bytes, is "ErrInvalidInput" with
// nothing written; a file that cannot be examined, created or written is that file error.
platform::Err PrepareForK3sHA(const MetaProperties& ids);

// Leaves the swarm (`docker swarm leave --force`), removes the swarm network and runs the
// activation script through `sh`, stopping at the first failure, which is returned as the plain
// run failure. Needs the external-service script in place: its absence is its file error with
// nothing run.
platform::Err LeaveSwarmAndActivateK3s();

// Runs `sh <ext script> enableha <first> [<second>]` with the first one or two elements; further
// elements are ignored. No element is "ErrInternalError" "Error while decoding the request"; an
// element passed on that begins with "-" or holds NUL, CR or LF or is longer than 4,096 bytes is
// "ErrInvalidInput", nothing run; a failed run is the plain run failure (standard-error text alone
// is none).
platform::Err EnableK3s(const std::vector<std::string>& hosts);

// Runs `sh <ext script> start`; failures as EnableK3s.
platform::Err StartK3s();

}  // namespace common
