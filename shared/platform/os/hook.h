#pragma once

// Where a test replaces how a back end is reached (a dialer, a connector, the key operations):
// a value that every use reads as a copy under a lock, so that a test may set it while other
// threads use the back end. Empty until set; what empty means is the user's to say.
//   platform::Hook<ConnectHooks>& TheHooks() {
//     static auto* h = new platform::Hook<ConnectHooks>;  // never destroyed: read until exit
//     return *h;
//   }

#include <mutex>
#include <utility>

namespace platform {

template <class T>
class Hook {
 public:
  void Set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  T Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace platform
