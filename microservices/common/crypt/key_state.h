#pragma once

// The process-wide key state behind KeyLock (state.cc), and the configuration-service mark:
// shared with the package's test library (testing.cc), which puts them back as at start.

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "microservices/common/crypt/crypt.h"

namespace qcrypt {

struct KeyState {
  std::mutex mu;
  std::string key;  // the QEL key; empty while none is in memory
  RsaKey public_key;
  RsaKey private_key;
  bool load_started = false;
  bool plaintext_allowed = true;
  std::string creds_dir;
  std::string key_file;
  std::string creds_file;

  KeyState() { SetDir(kDefaultCredsDir); }
  void SetDir(std::string_view dir) {
    creds_dir = std::string(dir);
    key_file = creds_dir + "/" + std::string(kKeyFileName);
    creds_file = creds_dir + "/" + std::string(kCredsFileName);
  }
};

// Lets the one-call forms build their lock.
struct KeyLockAccess {
  static KeyState& StateOf(KeyLock& lock) { return *lock.state_; }
  // A view of the lock this thread holds; it releases nothing when it goes.
  static KeyLock Borrow(KeyState& state) { return KeyLock(state, std::defer_lock); }
};

namespace detail {

// Set by SetInQELConfig.
extern std::atomic<bool> in_qel_config;

}  // namespace detail
}  // namespace qcrypt
