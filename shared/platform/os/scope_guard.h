#pragma once

// Work that must run when a scope ends, on every path out of it: a handle of a library closed,
// a request's state cleared.
//   platform::ScopeGuard close_db([&] { db->Close(); });

#include <utility>

namespace platform {

template <class F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() {
    if (armed_) f_();
  }
  // The work is no longer needed: it will not run.
  void Dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace platform
