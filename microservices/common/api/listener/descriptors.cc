/*
 * Keeps part of the process's open-files limit free. A caller asks Fit before opening something;
 * Fit answers from a running estimate or from a fresh count of /proc/self/fd, and near the limit
 * it has CloseStalest pick idle or stalled entries and post their closing to their own loops.
 * count_mu_ guards the counting and mu_ the list of entries, and the two are not held together.
 * Entry states are atomics because Mark and Busy change them without mu_.
 */
#include "microservices/common/api/listener/descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>
#include <tuple>

#include "microservices/common/api/listener/tls_wire.h"

namespace rest {

namespace {

// What getdents64 gives: struct linux_dirent64, which no header of the C library declares.
struct DirEntry64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  // First byte of a NUL-terminated name that runs on past the declared array, inside the d_reclen
  // bytes of the record.
  char d_name[1];
};

// Closes between two reports on standard error.
constexpr std::int64_t kReportEvery = 1'000'000'000;

}  // namespace

Descriptors& Descriptors::Get() {
  static Descriptors* d = new Descriptors();  // never destroyed: detached loops use it
  return *d;
}

Descriptors::Descriptors() {
  rlimit rl{};
  // Without a finite limit there is nothing to guard: limit_ stays 0 and Fit then grants every
  // request.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return;
  proc_fds_.Reset(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Without the count the reserve cannot be kept; the limit alone then stops what opens.
  if (!proc_fds_) return;
  limit_ = static_cast<long>(rl.rlim_cur);
  std::lock_guard lock(count_mu_);
  estimate_ = CountLocked();
  counted_at_ = SteadyNanos();
}

long Descriptors::CountLocked() {
  // The descriptor keeps its read position between calls, so each count rewinds first; that shared
  // position is one reason callers hold count_mu_.
  if (::lseek(proc_fds_.get(), 0, SEEK_SET) != 0) return estimate_.load();
  alignas(DirEntry64) char buf[16384];
  long n = 0;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, proc_fds_.get(), buf, sizeof buf);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      const auto* e = reinterpret_cast<const DirEntry64*>(buf + off);
      // Skips "." and ".."; what remains is one entry per open descriptor, proc_fds_ itself
      // included.
      if (e->d_name[0] != '.') ++n;
      off += e->d_reclen;
    }
  }
  return n;
}

long Descriptors::CountOpen() {
  if (!proc_fds_) return 0;
  std::lock_guard lock(count_mu_);
  return CountLocked();
}

bool Descriptors::Fit(long n) {
  if (limit_ <= 0) return true;
  const long threshold = limit_ - kReserve;
  // With a limit of 1024, threshold is 960 and early is 928.
  const long early = threshold - kEarly;
  const std::int64_t now = SteadyNanos();
  const std::int64_t recount = std::chrono::nanoseconds(kRecount).count();
  if (estimate_.load(std::memory_order_relaxed) + n <= early &&
      now - counted_at_.load(std::memory_order_relaxed) < recount) {
    // Counted as open until the next count, which sees what has been closed meanwhile.
    estimate_.fetch_add(n, std::memory_order_relaxed);
    return true;
  }
  long open = 0;
  {
    std::lock_guard lock(count_mu_);
    open = CountLocked();
    estimate_ = open;
    counted_at_ = now;
  }
  // Closings still pending are subtracted, so that a burst of callers does not pick more
  // connections for the same shortage. With early at 928, open at 930, n at 2 and none pending,
  // 932 - 928 + 16 = 20 are asked for; the same call while those 20 are pending asks for 0.
  if (open + n > early) CloseStalest(open + n - early - closing() + kBatch);
  if (open + n > threshold) return false;
  estimate_.fetch_add(n, std::memory_order_relaxed);
  return true;
}

std::shared_ptr<Descriptors::Entry> Descriptors::Register(Loop& loop, std::weak_ptr<Closable> conn,
                                                          int fd) {
  auto e = std::make_shared<Entry>();
  e->fd = fd;
  e->loop = &loop;
  e->conn = std::move(conn);
  std::lock_guard lock(mu_);
  e->index = entries_.size();
  entries_.push_back(e);
  return e;
}

void Descriptors::Unregister(const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mu_);
  const std::size_t i = entry->index;
  // A removed entry keeps its old index, which may now lie past the end or belong to another
  // entry; a second call then does nothing.
  if (i >= entries_.size() || entries_[i] != entry) return;
  // The last entry fills the gap, so no others shift, and its index must follow it.
  entries_[i] = std::move(entries_.back());
  entries_[i]->index = i;
  entries_.pop_back();
}

void Descriptors::CloseStalest(long k) {
  if (k <= 0) return;
  // Idle connections first, then stalled replies; each kind longest without progress first.
  using Candidate = std::tuple<int, std::int64_t, Entry*, State>;
  std::vector<std::shared_ptr<Entry>> picked;
  try {
    std::lock_guard lock(mu_);
    std::vector<Candidate> candidates;
    candidates.reserve(entries_.size());
    const std::int64_t now = SteadyNanos();
    for (const auto& e : entries_) {
      const State s = e->state_now();
      if (s != State::kIdle && s != State::kStalled) continue;
      // A stalled reply whose client has taken bytes since the last look has made progress now.
      // Its socket stays open while the entry is registered, which the lock holds.
      if (s == State::kStalled) {
        const std::uint64_t taken = TakenByPeer(e->fd, e->sent.load(std::memory_order_relaxed));
        if (taken > e->taken_seen.load(std::memory_order_relaxed)) {
          e->taken_seen.store(taken, std::memory_order_relaxed);
          e->since.store(now, std::memory_order_relaxed);
        }
      }
      candidates.emplace_back(s == State::kIdle ? 0 : 1, e->since.load(std::memory_order_relaxed),
                              e.get(), s);
    }
    const std::size_t take = std::min(candidates.size(), static_cast<std::size_t>(k));
    // Only the first take candidates need to be in order; the rest are not looked at.
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(take),
                      candidates.end(), [](const Candidate& a, const Candidate& b) {
                        return std::tie(std::get<0>(a), std::get<1>(a)) <
                               std::tie(std::get<0>(b), std::get<1>(b));
                      });
    for (std::size_t i = 0; i < take; ++i) {
      Entry* e = std::get<2>(candidates[i]);
      int expected = static_cast<int>(std::get<3>(candidates[i]));
      // Fails when the entry's state changed since it was read above, as when an idle connection
      // turns busy; it is then left alone, so fewer than k may be picked.
      if (!e->state.compare_exchange_strong(expected, static_cast<int>(State::kClosing))) continue;
      picked.push_back(entries_[e->index]);
    }
  } catch (const std::exception&) {  // no memory to look: the limit stops what opens
    return;
  }
  for (auto& e : picked) {
    closing_.fetch_add(1, std::memory_order_relaxed);
    try {
      // The weak pointer lets the connection end before its loop gets here; closing_ drops either
      // way.
      e->loop->Post([this, e] {
        if (auto c = e->conn.lock()) c->CloseForReserve();
        closing_.fetch_sub(1, std::memory_order_relaxed);
      });
    } catch (const std::exception&) {
      closing_.fetch_sub(1, std::memory_order_relaxed);
      // No closing will run, so the entry must leave kClosing; as busy it is no candidate until it
      // is marked again.
      e->Busy();
    }
  }
  if (picked.empty()) return;
  const long unreported = closed_unreported_.fetch_add(static_cast<long>(picked.size())) +
                          static_cast<long>(picked.size());
  const std::int64_t now = SteadyNanos();
  std::int64_t last = reported_at_.load();
  // One thread wins the exchange and reports. The others leave their numbers in closed_unreported_
  // for a later call: 5 closed half a second after a report join the next one.
  if (now - last < kReportEvery || !reported_at_.compare_exchange_strong(last, now)) return;
  closed_unreported_.fetch_sub(unreported);
  try {
    LogStderr(
        "http: closing " + std::to_string(unreported) +
        " connections that made no progress (idle, or their client taking nothing), to keep " +
        std::to_string(kReserve) + " of " + std::to_string(limit_) + " descriptors in reserve");
  } catch (const std::exception&) {
  }
}

}  // namespace rest
