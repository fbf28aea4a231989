#include "shared/qlog/qlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "shared/platform/os/os.h"
#include "shared/platform/text/quote.h"
#include "shared/platform/text/strings.h"
#include "shared/platform/text/timefmt.h"
#include "shared/qlog/line_text.h"

namespace qlog {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::kDebug)};
std::atomic<bool> g_set_up{false};
// Set-ups under way; while any runs, log calls never start another.
std::atomic<int> g_setups_running{0};
std::mutex g_setup_mu;

// Output and format. The descriptor and the format are set by a set-up and read by every
// line; the name is read only to report a failed write.
std::atomic<int> g_fd{STDOUT_FILENO};
std::atomic<bool> g_file_format{false};
// A regular file opened for appending takes each line in one write that no other write splits;
// other outputs (a pipe, a terminal) get their lines written under g_write_mu.
std::atomic<bool> g_atomic_appends{false};
std::mutex g_write_mu;
std::string g_out_name = "/dev/stdout";  // under g_write_mu

constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning",
                                            "info",  "debug", "trace"};

std::string_view LevelName(Level level) { return kLevelNames[static_cast<int>(level)]; }

std::optional<Level> ParseLevel(std::string_view name) {
  const std::string lower = platform::ToLower(name);
  if (lower == "warn") return Level::kWarning;
  for (int i = 0; i < static_cast<int>(std::size(kLevelNames)); ++i) {
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  return std::nullopt;
}

// The name under which write errors name the output, as the file's path.
std::string DescriptorName(int fd) {
  if (fd == STDOUT_FILENO) return "/dev/stdout";
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0) return "|" + std::to_string(fd);
  return std::string(buf, static_cast<size_t>(n));
}

// Writes all of `data`; returns 0 or the errno of the failed write.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The log line's time field ("time=<value> "): local time to the second, formatted once per
// second per thread (and again when the time zone has been set anew), since the conversion
// takes a process-wide lock.
const std::string& LocalTimeField() {
  thread_local std::int64_t cached_second = -1;
  thread_local const char* cached_zone = nullptr;
  thread_local long cached_offset = 0;
  thread_local std::string cached;
  const auto now = std::chrono::system_clock::now();
  const std::int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != cached_second || tzname[0] != cached_zone || timezone != cached_offset) {
    cached = "time=";
    platform::AppendLogValue(cached, platform::FormatRFC3339Local(now), false);
    cached += ' ';
    cached_second = second;
    cached_zone = tzname[0];
    cached_offset = timezone;
  }
  return cached;
}

// The "source" value of a call site as a line shows it, bare where allowed or always quoted,
// worked out once per site and thread.
struct SourceValue {
  std::string bare_or_quoted;
  std::string quoted;
};
const std::string& CachedSourceValue(const std::source_location& where, bool force_quote) {
  struct Key {
    const char* function;
    std::uint_least32_t line;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.function) ^ (static_cast<size_t>(k.line) << 1);
    }
  };
  thread_local std::unordered_map<Key, SourceValue, KeyHash> values;
  const Key key{where.function_name(), where.line()};
  auto it = values.find(key);
  if (it == values.end()) {
    if (values.size() >= 4096) values.clear();  // bounded, whatever calls the log
    const std::string text = detail::SourceText(where);
    it = values.emplace(key, SourceValue{platform::LogValue(text), platform::LogValue(text, true)})
             .first;
  }
  return force_quote ? it->second.quoted : it->second.bare_or_quoted;
}

void Follow(std::shared_ptr<platform::Channel<std::string>> changes) {
  for (;;) {
    platform::IgnoreError(SetLogLevel(changes->Receive()), "SetLogLevel logs its own failure");
  }
}

// Whether each write on the descriptor appends the whole of its bytes at the file's end.
bool AppendsWhole(int fd) {
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && (flags & O_APPEND) != 0;
}

void SetUpLocked(const LogConfig& config) {
  {
    std::lock_guard<std::mutex> lock(g_write_mu);
    const int fd = config.Out >= 0 ? config.Out : STDOUT_FILENO;
    g_out_name = DescriptorName(fd);
    g_atomic_appends.store(AppendsWhole(fd));
    g_file_format.store(config.Out >= 0);
    g_fd.store(fd);
  }
  if (!config.Level.empty()) {
    platform::IgnoreError(SetLogLevel(config.Level), "SetLogLevel logs its own failure");
    return;
  }
  platform::Result<StoredLevel> stored =
      config.level_source ? config.level_source()
                          : platform::Fail(platform::NewError("no level source"));
  if (!stored) {
    g_level.store(static_cast<int>(Level::kDebug));
    return;
  }
  platform::IgnoreError(SetLogLevel(stored->text), "SetLogLevel logs its own failure");
  if (!stored->changes) return;
  try {
    std::thread(Follow, stored->changes).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the level stays as read.
  }
}

void RunSetUp(const LogConfig& config, bool only_if_not_set_up) {
  ++g_setups_running;
  {
    std::lock_guard<std::mutex> lock(g_setup_mu);
    if (!only_if_not_set_up || !g_set_up.load()) SetUpLocked(config);
    g_set_up.store(true, std::memory_order_release);
  }
  --g_setups_running;
}

// Writes whole lines to the output in one write where the output allows; reports a failure.
void WriteOut(std::string_view bytes) {
  if (bytes.empty()) return;
  const int fd = g_fd.load(std::memory_order_relaxed);
  int err = 0;
  if (g_atomic_appends.load(std::memory_order_relaxed)) {
    // One write; only a short write (a full disk) needs the rest written under the lock, and
    // there lines may split.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n == static_cast<ssize_t>(bytes.size())) return;
    if (n < 0 && errno != EINTR) {
      err = errno;
    } else {
      std::lock_guard<std::mutex> lock(g_write_mu);
      err = WriteAll(fd, bytes.substr(n < 0 ? 0 : static_cast<size_t>(n)));
    }
  } else {
    std::lock_guard<std::mutex> lock(g_write_mu);
    err = WriteAll(fd, bytes);
  }
  if (err != 0) {
    std::string name;
    {
      std::lock_guard<std::mutex> lock(g_write_mu);
      name = g_out_name;
    }
    const std::string report =
        "Failed to write to log, " + platform::OsErrorText("write", name, err) + "\n";
    (void)WriteAll(STDERR_FILENO, report);
  }
}

// Kept lines beyond this size are written at once.
constexpr std::size_t kDeferredMax = 64 << 10;

}  // namespace

class DeferredLines {
 public:
  std::mutex mu;
  std::string lines;  // under mu
  std::atomic<bool> active{false};
};

namespace {
thread_local std::shared_ptr<DeferredLines> t_deferred;
}  // namespace

std::shared_ptr<DeferredLines> BeginDeferring() {
  if (!t_deferred) t_deferred = std::make_shared<DeferredLines>();
  t_deferred->active.store(true, std::memory_order_relaxed);
  return t_deferred;
}

void EndDeferring() {
  DeferredLines* d = t_deferred.get();
  if (!d) return;
  std::lock_guard<std::mutex> lock(d->mu);
  d->active.store(false, std::memory_order_relaxed);
  if (!d->lines.empty()) {
    WriteOut(d->lines);
    d->lines.clear();
  }
}

std::string TakeDeferred() {
  DeferredLines* d = t_deferred.get();
  if (!d) return std::string();
  std::lock_guard<std::mutex> lock(d->mu);
  d->active.store(false, std::memory_order_relaxed);
  return std::exchange(d->lines, std::string());
}

void WriteLines(std::string_view lines) { WriteOut(lines); }

void FlushDeferred(DeferredLines& d) {
  std::lock_guard<std::mutex> lock(d.mu);
  d.active.store(false, std::memory_order_relaxed);
  if (!d.lines.empty()) {
    WriteOut(d.lines);
    d.lines.clear();
  }
}

platform::Err QlogInit(const LogConfig& config) {
  RunSetUp(config, false);
  return nullptr;
}

platform::Err SetLogLevel(std::string_view name) {
  if (std::optional<Level> level = ParseLevel(name)) {
    g_level.store(static_cast<int>(*level));
    return nullptr;
  }
  platform::Err failure = platform::NewError("not a valid log level: " + platform::Quote(name));
  LogFields{kModQlog, kOpSetLogLevel, failure}.Error("Set to default log level Error");
  g_level.store(static_cast<int>(Level::kError));
  return failure;
}

Level CurrentLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

namespace detail {

bool Admit(Level level) {
  if (!g_set_up.load(std::memory_order_acquire) && g_setups_running.load() == 0) {
    RunSetUp(LogConfig{}, true);
  }
  return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

namespace {
// Buffers kept by a thread between lines; one that grew past this is given back afterwards.
constexpr std::size_t kKeptBufferMax = 16 << 10;
// Room a thread's kept lines take at once, enough for the lines of a typical request.
constexpr std::size_t kDeferredReserve = 4 << 10;

thread_local std::string t_message;
thread_local bool t_message_in_use = false;
thread_local std::string t_line;

void Release(std::string& buffer) {
  if (buffer.capacity() > kKeptBufferMax) {
    std::string().swap(buffer);
  } else {
    buffer.clear();
  }
}
}  // namespace

MessageText::MessageText() : borrowed_(!t_message_in_use) {
  if (borrowed_) {
    t_message_in_use = true;
    text_ = &t_message;
  } else {
    text_ = &fresh_;
  }
}

MessageText::~MessageText() {
  if (!borrowed_) return;
  Release(t_message);
  t_message_in_use = false;
}

void Write(Level level, const std::source_location& where, std::string_view msg) {
  const bool with_source = CurrentLevel() == Level::kDebug;
  const bool file_format = g_file_format.load(std::memory_order_relaxed);
  // The line is built before any lock is taken, in the thread's line buffer.
  std::string& line = t_line;
  line.clear();
  if (file_format) line += LocalTimeField();
  line += "level=";
  platform::AppendLogValue(line, LevelName(level), !file_format);
  if (!msg.empty()) {
    line += " msg=";
    platform::AppendLogValue(line, msg, !file_format);
  }
  if (with_source) {
    line += " source=";
    line += CachedSourceValue(where, !file_format);
  }
  line += '\n';
  if (DeferredLines* d = t_deferred.get(); d && d->active.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(d->mu);
    if (d->active.load(std::memory_order_relaxed)) {
      if (d->lines.empty()) d->lines.reserve(std::max(kDeferredReserve, line.size()));
      d->lines += line;
      if (d->lines.size() >= kDeferredMax) WriteOut(std::exchange(d->lines, std::string()));
      Release(line);
      return;
    }
  }
  WriteOut(line);
  Release(line);
}

void Fatal(const std::source_location& where, const std::string* msg) {
  if (msg) Write(Level::kFatal, where, *msg);
  EndDeferring();
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace detail
}  // namespace qlog
