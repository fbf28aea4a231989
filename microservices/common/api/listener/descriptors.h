#pragma once

// The process's descriptors, of which the listener keeps a reserve: accepting a connection or
// opening a file of the web tree never takes one of the last kReserve below the open-files
// limit, which stay for the route handlers (their programs, directories and databases) and for
// new connections. When a new descriptor would come near the reserve, the connections that have
// made no progress longest are closed first: idle keep-alive connections, then replies whose
// client has taken nothing for the longest time (a byte counts as taken once the client's end
// has acknowledged it, so a reader that drains the kernel's buffers slowly makes progress all
// along). Descriptors are counted exactly (the entries of /proc/self/fd) near the reserve, and
// at most every kRecount elsewhere.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "microservices/common/api/listener/loops.h"
#include "shared/platform/os/fd.h"

namespace rest {

// A connection that the reserve may close.
class Closable {
 public:
  virtual ~Closable() = default;
  // On the connection's loop, once the reserve has picked it: closes it when it is still idle
  // or its reply still waits for its client (it may have moved on meanwhile).
  virtual void CloseForReserve() = 0;
};

class Descriptors {
 public:
  // Kept free below the open-files limit.
  static constexpr long kReserve = 64;
  // Closing begins this far above the reserve, since the connections close on their own loops
  // a moment later.
  static constexpr long kEarly = 32;
  // Closed at one go beyond what is needed, so that a stream of new connections does not look
  // for the stalest ones at each.
  static constexpr long kBatch = 16;
  static constexpr std::chrono::milliseconds kRecount{100};

  // The process's, made on first use with the soft open-files limit then in force.
  static Descriptors& Get();

  // What a connection is doing, as the reserve sees it.
  enum class State : int { kBusy, kIdle, kStalled, kClosing };
  struct Entry {
    std::atomic<int> state{static_cast<int>(State::kBusy)};
    // Steady-clock nanoseconds: idle since, or the last byte of the reply the client took.
    std::atomic<std::int64_t> since{0};
    // The connection's socket (open while the entry is registered), the bytes handed to it,
    // and those of them the client had taken when the reserve last looked.
    int fd = -1;
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> taken_seen{0};
    Loop* loop = nullptr;
    std::weak_ptr<Closable> conn;
    std::size_t index = 0;  // in entries_, under mu_
    void Mark(State s, std::int64_t at) {
      since.store(at, std::memory_order_relaxed);
      state.store(static_cast<int>(s), std::memory_order_release);
    }
    void Busy() { state.store(static_cast<int>(State::kBusy), std::memory_order_release); }
    State state_now() const { return static_cast<State>(state.load(std::memory_order_acquire)); }
  };

  // Whether n more descriptors may be opened without entering the reserve. Near it, the
  // connections that made no progress longest are asked to close first (they close on their
  // loops a moment later): a false answer means none is free for the moment. Any thread.
  bool Fit(long n);
  // Closes that have been asked for and have not run yet.
  long closing() const { return closing_.load(std::memory_order_relaxed); }
  // The soft open-files limit (0: none that matters) and the descriptors open now.
  long limit() const { return limit_; }
  long CountOpen();

  // A connection's entry, from its start until before its socket fd closes.
  std::shared_ptr<Entry> Register(Loop& loop, std::weak_ptr<Closable> conn, int fd);
  void Unregister(const std::shared_ptr<Entry>& entry);

 private:
  Descriptors();
  long CountLocked();
  // Asks the k connections that made no progress longest to close.
  void CloseStalest(long k);

  long limit_ = 0;
  platform::UniqueFd proc_fds_;  // /proc/self/fd, read again at each count
  std::mutex count_mu_;
  // Open descriptors as last counted, with those the callers of Fit opened since.
  std::atomic<long> estimate_{0};
  std::atomic<std::int64_t> counted_at_{0};
  std::atomic<long> closing_{0};
  std::atomic<std::int64_t> reported_at_{0};
  std::atomic<long> closed_unreported_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

// A steady-clock time in nanoseconds, as Descriptors::Entry keeps it.
inline std::int64_t SteadyNanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline std::int64_t SteadyNanos() { return SteadyNanos(std::chrono::steady_clock::now()); }

}  // namespace rest
