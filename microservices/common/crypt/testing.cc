/*
 * Each function takes the key lock first and reaches the shared key state through it, so a test
 * resets or reads that state under the lock.
 */
#include "microservices/common/crypt/testing.h"

#include "microservices/common/crypt/internal.h"
#include "microservices/common/crypt/key_state.h"

namespace qcrypt {

void ResetForTest() {
  KeyLock lock = LockKeys();
  KeyState& s = KeyLockAccess::StateOf(lock);
  detail::Wipe(s.key);
  s.public_key.reset();
  s.private_key.reset();
  s.load_started = false;
  s.plaintext_allowed = true;
  s.SetDir(kDefaultCredsDir);
  // This mark is kept outside KeyState, so it needs its own reset.
  detail::in_qel_config.store(false);
}

bool LoadStartedForTest() {
  KeyLock lock = LockKeys();
  return KeyLockAccess::StateOf(lock).load_started;
}

bool PlaintextAllowedForTest() {
  KeyLock lock = LockKeys();
  return KeyLockAccess::StateOf(lock).plaintext_allowed;
}

}  // namespace qcrypt
