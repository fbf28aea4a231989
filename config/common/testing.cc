/*
 * Gives tests access to process-wide state: it clears the connection slot, and reads or sets the
 * flag under its mutex.
 */
#include "config/common/testing.h"

#include "config/common/process_state.h"

namespace common {

void ResetAdminConnForTest() { detail::PutAdminConn(nullptr); }

bool CertPassFlagForTest() {
  std::lock_guard lock(detail::ThePassFlag().mu);
  return detail::ThePassFlag().set;
}

void SetCertPassFlagForTest(bool value) {
  std::lock_guard lock(detail::ThePassFlag().mu);
  detail::ThePassFlag().set = value;
}

}  // namespace common
