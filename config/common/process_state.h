#pragma once

// Process-wide state of the operations: the administrator connection slot (login.cc) and the
// certificate-pass flag (certs.cc), shared with the package's test library (testing.cc), which
// reads and resets them.

#include <memory>
#include <mutex>

#include "shared/qldap/conn.h"

namespace common::detail {

// Puts conn in the administrator connection slot; the one it replaces closes once the last
// request still using it is done.
void PutAdminConn(std::shared_ptr<qldap::Conn> conn);

// Whether a certificate pass is under way (see copyCerts).
struct PassFlag {
  std::mutex mu;
  bool set = false;
};
PassFlag& ThePassFlag();

}  // namespace common::detail
