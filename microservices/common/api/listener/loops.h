#pragma once

// The listener's event loops. Each loop is an io_context that exactly one thread runs at a
// time. Handlers run on the loop's thread; one that is still running when the monitor looks
// twice (it blocks in a program, a database or a directory call) has its loop taken over by
// another thread, so the loop's other connections go on at once, and the handler's thread
// leaves the loop when it is done. A fast handler therefore costs no thread switch, and a slow
// one stalls nobody.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace qlog {
class DeferredLines;
}

namespace rest {

// The listener's own failures (not a request's), on standard error with the date prefix.
void LogStderr(const std::string& text);

// Asks for the memory that the process has freed to go back to the system soon (at most once a
// second): the allocator keeps freed blocks for reuse, so the buffers of many large replies or
// requests would otherwise stay resident after their connections have gone.
void ReturnFreedMemorySoon();

// A reply that waits until its request's log lines are written.
class LinesWaiter {
 public:
  virtual ~LinesWaiter() = default;
  // Runs on the loop's thread once the lines are in the log.
  virtual void LinesWritten() = 0;
};

// A request that waits for a handler slot.
class SlotWaiter {
 public:
  virtual ~SlotWaiter() = default;
  // The slot is the waiter's now; runs on the thread that gave it back.
  virtual void SlotGranted() = 0;
};

// The slot a request's handler needs.
enum class SlotKind {
  kNone,    // none: the handler never blocks, and is served at once
  kAny,     // any of the slots
  kCapped,  // one of the few that such requests may hold together (SlotLimits::capped)
  // One of the capped slots, of which such requests hold at most a part together
  // (SlotLimits::capped_part): the other kCapped requests always find one.
  kCappedPart,
};

struct SlotLimits {
  // Handlers that may block, running at once.
  std::size_t slots = 256;
  // Of them, the most that kCapped requests hold together: requests that anyone may send
  // cannot take the slots that the others need.
  std::size_t capped = 64;
  // Of those, the most that kCappedPart requests hold together.
  std::size_t capped_part = 32;
  // Requests waiting for a slot; one more is refused.
  std::size_t max_waiting = 1024;
  // The bytes that waiting requests hold together (for a slot, or for shared work); a request
  // whose bytes would pass it is refused.
  std::size_t max_waiting_bytes = std::size_t{64} << 20;
};

// The slots of the handlers that may block: at most SlotLimits::slots run at once, kCapped and
// kCappedPart ones at most SlotLimits::capped of them, kCappedPart ones at most
// SlotLimits::capped_part, and the requests beyond them wait in arrival order, holding no
// thread, until a slot they may take is given back.
class HandlerSlots {
 public:
  explicit HandlerSlots(SlotLimits limits) : limits_(limits) {}

  enum class Outcome {
    kTaken,    // a slot is the request's
    kQueued,   // the waiter waits, its bytes counted, and SlotGranted follows
    kRefused,  // too many wait already, or their bytes and these would pass the bound
  };
  Outcome TakeOrQueue(std::shared_ptr<SlotWaiter> waiter, SlotKind kind, std::size_t bytes);
  // Takes a waiter out of the queue. False when it was given a slot already (its SlotGranted
  // has run or is on its way).
  bool Leave(const SlotWaiter* waiter);
  // Gives a slot of the kind back: to the request that has waited longest among those that
  // may take it, or free.
  void Give(SlotKind kind);

  // Bytes of a request that waits for something other than a slot; false (nothing counted)
  // when they would pass the bound.
  bool HoldBytes(std::size_t bytes);
  void ReleaseBytes(std::size_t bytes);

 private:
  struct Waiting {
    std::shared_ptr<SlotWaiter> waiter;
    std::uint64_t arrival;
    std::size_t bytes;
  };
  static bool Capped(SlotKind kind) {
    return kind == SlotKind::kCapped || kind == SlotKind::kCappedPart;
  }
  bool Free(SlotKind kind) const {
    return used_ < limits_.slots && (!Capped(kind) || capped_used_ < limits_.capped) &&
           (kind != SlotKind::kCappedPart || part_used_ < limits_.capped_part);
  }
  void Take(SlotKind kind) {
    ++used_;
    if (Capped(kind)) ++capped_used_;
    if (kind == SlotKind::kCappedPart) ++part_used_;
  }
  std::deque<Waiting>& QueueOf(SlotKind kind) {
    return kind == SlotKind::kCapped       ? capped_queue_
           : kind == SlotKind::kCappedPart ? part_queue_
                                           : any_queue_;
  }

  const SlotLimits limits_;
  std::mutex mu_;
  std::size_t used_ = 0;
  std::size_t capped_used_ = 0;
  std::size_t part_used_ = 0;
  std::size_t waiting_bytes_ = 0;
  std::uint64_t arrivals_ = 0;
  std::deque<Waiting> any_queue_;
  std::deque<Waiting> capped_queue_;
  std::deque<Waiting> part_queue_;
};

class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& ioc() { return *ioc_; }
  // Runs fn on the loop (from any thread).
  void Post(std::function<void()> fn);

  // A buffer for reading from the loop's sockets, shared: only the loop's thread reads.
  char* scratch() { return scratch_.get(); }
  static constexpr std::size_t kScratchBytes = 64 << 10;

  // Runs a handler, which must not throw, on the loop's thread, keeping the lines it logs.
  // Returns true when the thread still runs the loop afterwards, with the kept lines in
  // `lines` for the reply to take to AfterLines. False: the handler took so long that another
  // thread took the loop over; its lines have been written, and what follows the handler must
  // go back to the loop through Post.
  bool RunHandler(const std::function<void()>& handler, std::string& lines);

  // On the loop's thread: `lines` (taken) are written, in one write with those of the other
  // replies that the loop sends in this round, and then waiter->LinesWritten() runs. Without
  // lines it runs at once.
  void AfterLines(std::string& lines, std::shared_ptr<LinesWaiter> waiter);

 private:
  friend class EventLoops;
  void WriteRound();

  struct Guts;  // the io_context's work guard and start-up timer
  std::unique_ptr<boost::asio::io_context> ioc_;
  std::unique_ptr<Guts> guts_;
  // (epoch << 1) | running-a-handler. The epoch names the thread that runs the loop.
  std::atomic<std::uint64_t> owner_{0};
  std::atomic<std::uint64_t> handlers_begun_{0};
  // The monitor's last look.
  std::uint64_t seen_owner_ = 0;
  std::uint64_t seen_begun_ = 0;
  // The kept log lines of the handler running on the loop, for the monitor to flush when it
  // takes the loop over.
  std::atomic<std::shared_ptr<qlog::DeferredLines>> handler_lines_;
  // The lines of this round's replies, and the replies that wait for them; the loop's thread
  // alone touches them.
  std::string pending_lines_;
  std::vector<std::shared_ptr<LinesWaiter>> pending_replies_;
  std::unique_ptr<char[]> scratch_;
};

// The loops of a server (one per usable CPU), the threads that run them, and the monitor that
// hands a held-up handler's loop to another thread. They run until the process ends. The
// threads are at most one per loop and one per handler slot: a held-up handler whose loop finds
// no thread to take it over (one that holds no slot, while every slot's handler is held up too)
// keeps its loop until it is done.
class EventLoops {
 public:
  explicit EventLoops(SlotLimits limits);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // The loops in turn, for new connections.
  Loop& Next();
  // The loop that accepts them.
  Loop& First() { return *loops_.front(); }
  HandlerSlots& slots() { return slots_; }

 private:
  class Runners;
  void RunLoop(Loop& loop, std::uint64_t epoch);
  void Monitor();

  std::vector<std::unique_ptr<Loop>> loops_;
  std::unique_ptr<Runners> runners_;
  std::atomic<std::size_t> next_{0};
  HandlerSlots slots_;
};

}  // namespace rest
