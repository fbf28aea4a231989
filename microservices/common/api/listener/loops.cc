#include "microservices/common/api/listener/loops.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "shared/platform/text/timefmt.h"
#include "shared/qlog/qlog.h"

namespace rest {

namespace net = boost::asio;

namespace {

// The number of CPUs this process may run on.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return CPU_COUNT(&set);
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

namespace {

std::atomic<bool> return_memory{false};

// Wakes the monitors that sleep because no handler runs. A monitor counts itself in `parked`
// before it looks at the loops a last time, and whoever makes work for it (a handler that
// begins, memory to return) looks at `parked` after making it: one of the two sees the other.
struct Bell {
  std::atomic<int> parked{0};
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t rings = 0;  // guarded by mu

  void Ring() {
    if (parked.load(std::memory_order_seq_cst) == 0) return;
    {
      std::lock_guard lock(mu);
      ++rings;
    }
    cv.notify_all();
  }
};

Bell& TheBell() {
  static Bell* bell = new Bell();  // never destroyed: detached monitors use it to the end
  return *bell;
}

}  // namespace

void ReturnFreedMemorySoon() {
  return_memory.store(true, std::memory_order_seq_cst);
  TheBell().Ring();
}

void LogStderr(const std::string& text) {
  std::string line = platform::StderrLogPrefix() + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

struct Loop::Guts {
  explicit Guts(net::io_context& ioc) : work(ioc.get_executor()), reactor_made(ioc) {}
  net::executor_work_guard<net::io_context::executor_type> work;
  // Makes the loop's reactor at once (its descriptors are taken at start-up, not when the
  // process may have none left).
  net::steady_timer reactor_made;
};

Loop::Loop()
    : ioc_(std::make_unique<net::io_context>()),
      guts_(std::make_unique<Guts>(*ioc_)),
      scratch_(new char[kScratchBytes]) {}

Loop::~Loop() = default;

void Loop::Post(std::function<void()> fn) { net::post(*ioc_, std::move(fn)); }

bool Loop::RunHandler(const std::function<void()>& handler, std::string& lines) {
  // The request's log lines are written together, before its reply goes out.
  handler_lines_.store(qlog::BeginDeferring());
  // The handler bracket: the monitor sees the loop busy until the bracket closes, and takes
  // the loop over when the same handler is still running at its next look.
  const std::uint64_t w = owner_.load(std::memory_order_relaxed);
  handlers_begun_.fetch_add(1, std::memory_order_relaxed);
  owner_.store(w | 1, std::memory_order_seq_cst);
  TheBell().Ring();  // a monitor that sleeps watches again
  handler();
  std::uint64_t busy = w | 1;
  const bool still_owner = owner_.compare_exchange_strong(busy, w, std::memory_order_acq_rel);
  if (still_owner) handler_lines_.store(nullptr);
  // Written before the reply goes out: by this thread when the loop has gone on without it,
  // else together with the lines of the loop's other requests of the moment.
  lines = qlog::TakeDeferred();
  if (!still_owner) {
    qlog::WriteLines(lines);
    lines.clear();
  }
  return still_owner;
}

void Loop::AfterLines(std::string& lines, std::shared_ptr<LinesWaiter> waiter) {
  if (lines.empty()) return waiter->LinesWritten();
  pending_lines_ += lines;
  std::string().swap(lines);
  if (pending_replies_.empty()) net::post(*ioc_, [this] { WriteRound(); });
  pending_replies_.push_back(std::move(waiter));
}

void Loop::WriteRound() {
  qlog::WriteLines(pending_lines_);
  pending_lines_.clear();
  std::vector<std::shared_ptr<LinesWaiter>> waiting = std::move(pending_replies_);
  pending_replies_.clear();
  for (auto& w : waiting) w->LinesWritten();
}

HandlerSlots::Outcome HandlerSlots::TakeOrQueue(std::shared_ptr<SlotWaiter> waiter, SlotKind kind,
                                                std::size_t bytes) {
  std::lock_guard lock(mu_);
  // While a slot of the kind is free, no request waits for one.
  if (Free(kind)) {
    Take(kind);
    return Outcome::kTaken;
  }
  if (any_queue_.size() + capped_queue_.size() + part_queue_.size() >= limits_.max_waiting ||
      bytes > limits_.max_waiting_bytes - waiting_bytes_) {
    return Outcome::kRefused;
  }
  waiting_bytes_ += bytes;
  QueueOf(kind).push_back({std::move(waiter), arrivals_++, bytes});
  return Outcome::kQueued;
}

bool HandlerSlots::Leave(const SlotWaiter* waiter) {
  std::lock_guard lock(mu_);
  for (auto* queue : {&any_queue_, &capped_queue_, &part_queue_}) {
    auto it = std::find_if(queue->begin(), queue->end(),
                           [waiter](const Waiting& w) { return w.waiter.get() == waiter; });
    if (it == queue->end()) continue;
    waiting_bytes_ -= it->bytes;
    queue->erase(it);
    return true;
  }
  return false;
}

void HandlerSlots::Give(SlotKind kind) {
  std::shared_ptr<SlotWaiter> next;
  {
    std::lock_guard lock(mu_);
    --used_;
    if (Capped(kind)) --capped_used_;
    if (kind == SlotKind::kCappedPart) --part_used_;
    // The longest waiting of the queues' first requests that may take the slot.
    SlotKind from = SlotKind::kNone;
    std::uint64_t first = 0;
    for (SlotKind k : {SlotKind::kAny, SlotKind::kCapped, SlotKind::kCappedPart}) {
      const std::deque<Waiting>& queue = QueueOf(k);
      if (queue.empty() || !Free(k)) continue;
      if (from == SlotKind::kNone || queue.front().arrival < first) {
        from = k;
        first = queue.front().arrival;
      }
    }
    if (from == SlotKind::kNone) return;
    std::deque<Waiting>& queue = QueueOf(from);
    Take(from);
    waiting_bytes_ -= queue.front().bytes;
    next = std::move(queue.front().waiter);
    queue.pop_front();
  }
  next->SlotGranted();
}

bool HandlerSlots::HoldBytes(std::size_t bytes) {
  std::lock_guard lock(mu_);
  if (bytes > limits_.max_waiting_bytes - waiting_bytes_) return false;
  waiting_bytes_ += bytes;
  return true;
}

void HandlerSlots::ReleaseBytes(std::size_t bytes) {
  std::lock_guard lock(mu_);
  waiting_bytes_ -= bytes;
}

// Threads that wait to take over a loop; one that has waited for kIdleThread ends. At most
// `limit` live at once. Each thread owns its seat, which others reach through waiting_ and the
// pointer Take gives, and frees it as it ends.
class EventLoops::Runners {
 public:
  Runners(std::size_t limit, std::function<void(Loop&, std::uint64_t)> run)
      : limit_(limit), run_(std::move(run)) {}

  // Starts a thread that runs the loop as the given epoch's owner.
  void StartNow(Loop& loop, std::uint64_t epoch) {
    auto seat = std::make_unique<Seat>();
    seat->loop = &loop;
    seat->epoch = epoch;
    live_.fetch_add(1);
    std::thread([this, seat = std::move(seat)]() mutable { Serve(std::move(seat)); }).detach();
  }

  // A thread ready to be given a loop: a waiting one, or a new one. Null when no thread can be
  // had.
  struct Seat;
  Seat* Take() {
    {
      std::lock_guard lock(mu_);
      if (!waiting_.empty()) {
        Seat* s = waiting_.back();
        waiting_.pop_back();
        s->taken = true;
        return s;
      }
    }
    if (live_.fetch_add(1) >= limit_) {
      live_.fetch_sub(1);
      return nullptr;
    }
    auto owned = std::make_unique<Seat>();
    owned->taken = true;
    Seat* seat = owned.get();
    try {
      // A thread that cannot start frees the seat with the function that held it.
      std::thread([this, owned = std::move(owned)]() mutable { Serve(std::move(owned)); }).detach();
    } catch (const std::system_error&) {
      live_.fetch_sub(1);
      return nullptr;
    }
    return seat;
  }
  void Give(Seat* s, Loop& loop, std::uint64_t epoch) {
    std::lock_guard lock(mu_);
    s->loop = &loop;
    s->epoch = epoch;
    s->cv.notify_one();
  }
  // A thread taken but not needed after all.
  void Return(Seat* s) {
    std::lock_guard lock(mu_);
    s->taken = false;
    waiting_.push_back(s);
    s->cv.notify_one();
  }

  struct Seat {
    Loop* loop = nullptr;
    std::uint64_t epoch = 0;
    bool taken = false;
    std::condition_variable cv;
  };

 private:
  static constexpr auto kIdleThread = std::chrono::seconds(2);

  void Serve(std::unique_ptr<Seat> owned) {
    Seat* const seat = owned.get();
    for (;;) {
      Loop* loop = nullptr;
      std::uint64_t epoch = 0;
      {
        std::unique_lock lock(mu_);
        while (!seat->loop) {
          if (seat->cv.wait_for(lock, kIdleThread) == std::cv_status::timeout && !seat->loop &&
              !seat->taken) {
            std::erase(waiting_, seat);
            lock.unlock();
            owned.reset();
            live_.fetch_sub(1);
            return;
          }
        }
        loop = std::exchange(seat->loop, nullptr);
        epoch = seat->epoch;
        seat->taken = false;
      }
      run_(*loop, epoch);
      std::lock_guard lock(mu_);
      waiting_.push_back(seat);
    }
  }

  const std::size_t limit_;
  std::atomic<std::size_t> live_{0};
  std::function<void(Loop&, std::uint64_t)> run_;
  std::mutex mu_;
  std::vector<Seat*> waiting_;
};

EventLoops::EventLoops(SlotLimits limits) : slots_(limits) {
  const auto n = static_cast<std::size_t>(UsableCores());
  runners_ = std::make_unique<Runners>(n + limits.slots,
                                       [this](Loop& l, std::uint64_t e) { RunLoop(l, e); });
  for (std::size_t i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>());
  for (auto& l : loops_) runners_->StartNow(*l, 0);
  std::thread([this] { Monitor(); }).detach();
}

EventLoops::~EventLoops() = default;

Loop& EventLoops::Next() {
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void EventLoops::RunLoop(Loop& loop, std::uint64_t epoch) {
  for (;;) {
    try {
      loop.ioc().run_one();
    } catch (const std::exception& e) {
      LogStderr(std::string("http: event loop: ") + e.what());
    } catch (...) {
      LogStderr("http: event loop: unknown exception");
    }
    if ((loop.owner_.load(std::memory_order_acquire) >> 1) != epoch) return;
  }
}

void EventLoops::Monitor() {
  auto pause = std::chrono::milliseconds(1);
  auto returned = std::chrono::steady_clock::now();
  constexpr auto kReturnEvery = std::chrono::seconds(1);
  // A connection asks for the return when it closes, and its buffers are freed a little later,
  // when the last of its pending operations lets it go: each return is followed by a second one
  // a second later, so that what was freed just after the first goes back too.
  bool again = false;
  for (;;) {
    const bool asked = return_memory.load(std::memory_order_relaxed);
    if ((asked || again) && std::chrono::steady_clock::now() - returned >= kReturnEvery) {
      return_memory.store(false, std::memory_order_relaxed);
      ::malloc_trim(0);
      returned = std::chrono::steady_clock::now();
      again = asked;
    }
    bool busy = false;
    bool began = false;
    for (auto& l : loops_) {
      std::uint64_t w = l->owner_.load(std::memory_order_acquire);
      std::uint64_t begun = l->handlers_begun_.load(std::memory_order_relaxed);
      began = began || begun != l->seen_begun_;
      if (w & 1) {
        busy = true;
        // The same handler as at the last look: its thread is held up; another takes over.
        if (w == l->seen_owner_ && begun == l->seen_begun_) {
          if (Runners::Seat* seat = runners_->Take()) {
            std::uint64_t next = ((w >> 1) + 1) << 1;
            if (l->owner_.compare_exchange_strong(w, next, std::memory_order_acq_rel)) {
              runners_->Give(seat, *l, next >> 1);
              w = next;
              // The held-up handler's lines so far, and its later ones, go out now.
              if (auto lines = l->handler_lines_.load()) qlog::FlushDeferred(*lines);
            } else {
              runners_->Return(seat);
            }
          }
        }
      }
      l->seen_owner_ = w;
      l->seen_begun_ = begun;
    }
    if (busy || began) {
      // Looks often while handlers run, less often while they come and go.
      pause =
          busy ? std::chrono::milliseconds(1) : std::min(pause * 2, std::chrono::milliseconds(16));
      std::this_thread::sleep_for(pause);
      continue;
    }
    // No handler ran since the last look: nothing to watch until one begins, or until freed
    // memory is due to go back.
    pause = std::chrono::milliseconds(1);
    Bell& bell = TheBell();
    std::unique_lock lock(bell.mu);
    bell.parked.fetch_add(1, std::memory_order_seq_cst);
    const std::uint64_t rings = bell.rings;
    bool quiet = true;
    for (auto& l : loops_) {
      quiet = quiet && (l->owner_.load(std::memory_order_seq_cst) & 1) == 0 &&
              l->handlers_begun_.load(std::memory_order_relaxed) == l->seen_begun_;
    }
    if (quiet) {
      auto rung = [&] { return bell.rings != rings; };
      if (again || return_memory.load(std::memory_order_seq_cst)) {
        bell.cv.wait_until(lock, returned + kReturnEvery, rung);
      } else {
        bell.cv.wait(lock, rung);
      }
    }
    bell.parked.fetch_sub(1, std::memory_order_seq_cst);
  }
}

}  // namespace rest
