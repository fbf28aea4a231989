#pragma once

// State of the operations for tests (library configcommon_testing).

namespace common {

// Empties the administrator connection slot, as at process start.
void ResetAdminConnForTest();

// The certificate-pass flag.
bool CertPassFlagForTest();
void SetCertPassFlagForTest(bool value);

}  // namespace common
