#pragma once

// The key state for tests (library crypt_testing).

namespace qcrypt {

// Puts the key state back as at process start (key, key pair, flags, credentials directory)
// and clears the configuration-service mark.
void ResetForTest();
bool LoadStartedForTest();
bool PlaintextAllowedForTest();

}  // namespace qcrypt
