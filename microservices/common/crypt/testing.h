#pragma once

// Seams for tests of the key state.

#include <cstddef>

namespace qcrypt {

// Fills out with n random bytes; false when the source failed.
using RandomSource = bool (*)(unsigned char* out, std::size_t n);
// Replaces the system's random source for key and nonce bytes; nullptr restores it.
void SetRandomSourceForTest(RandomSource source);

// Puts the key state back as at process start (key, key pair, flags, credentials directory)
// and clears the configuration-service mark.
void ResetForTest();
bool LoadStartedForTest();
bool PlaintextAllowedForTest();

}  // namespace qcrypt
