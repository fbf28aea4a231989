#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

// An unbuffered channel between threads: Send hands one value over and waits until a
// receiver has taken it; Receive waits for a value. Any number of senders and receivers
// may use it; senders queue up one after another. A channel is never closed.
template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void Send(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !slot_.has_value(); });
    slot_ = std::move(value);
    const std::uint64_t mine = ++sent_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= mine; });
  }

  T Receive() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value(); });
    return TakeLocked();
  }

  // Waits at most `timeout` for a value; nothing when none arrived in time.
  template <class Rep, class Period>
  std::optional<T> Receive(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return slot_.has_value(); })) return std::nullopt;
    return TakeLocked();
  }

 private:
  T TakeLocked() {
    T value = std::move(*slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return value;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  std::uint64_t sent_ = 0;
  std::uint64_t taken_ = 0;
};

}  // namespace platform
