#include "shared/qlog/qlog.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "shared/platform/os.h"
#include "shared/platform/quote.h"
#include "shared/platform/strings.h"
#include "shared/platform/timefmt.h"
#include "shared/qlog/line_text.h"

namespace qlog {
namespace {

std::atomic<int> g_level{static_cast<int>(Level::kDebug)};
std::atomic<bool> g_set_up{false};
// Set-ups under way; while any runs, log calls never start another.
std::atomic<int> g_setups_running{0};
std::mutex g_setup_mu;

// Output and format; read and written under g_write_mu only.
std::mutex g_write_mu;
int g_fd = STDOUT_FILENO;
bool g_file_format = false;
std::string g_out_name = "/dev/stdout";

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

void Follow(std::shared_ptr<platform::Channel<std::string>> changes) {
  for (;;) SetLogLevel(changes->Receive());
}

void SetUpLocked(const LogConfig& config) {
  {
    std::lock_guard<std::mutex> lock(g_write_mu);
    if (config.Out >= 0) {
      g_fd = config.Out;
      g_file_format = true;
    } else {
      g_fd = STDOUT_FILENO;
      g_file_format = false;
    }
    g_out_name = DescriptorName(g_fd);
  }
  if (!config.Level.empty()) {
    SetLogLevel(config.Level);
    return;
  }
  platform::Result<StoredLevel> stored =
      config.level_source ? config.level_source()
                          : platform::Fail(platform::NewError("no level source"));
  if (!stored) {
    g_level.store(static_cast<int>(Level::kDebug));
    return;
  }
  SetLogLevel(stored->text);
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

}  // namespace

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
  LogFields{std::string(kModQlog), std::string(kOpSetLogLevel), failure}.Error(
      "Set to default log level Error");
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

void Write(Level level, const std::source_location& where, const std::string& msg) {
  const bool with_source = CurrentLevel() == Level::kDebug;
  const std::string source = with_source ? SourceText(where) : std::string();
  std::lock_guard<std::mutex> lock(g_write_mu);
  std::string line;
  line.reserve(msg.size() + source.size() + 64);
  if (g_file_format) {
    line += "time=";
    line +=
        platform::LogValue(platform::FormatRFC3339Local(std::chrono::system_clock::now()), false);
    line += ' ';
  }
  line += "level=";
  line += platform::LogValue(LevelName(level), !g_file_format);
  if (!msg.empty()) {
    line += " msg=";
    line += platform::LogValue(msg, !g_file_format);
  }
  if (with_source) {
    line += " source=";
    line += platform::LogValue(source, !g_file_format);
  }
  line += '\n';
  if (const int err = WriteAll(g_fd, line)) {
    const std::string report =
        "Failed to write to log, " + platform::OsErrorText("write", g_out_name, err) + "\n";
    (void)WriteAll(STDERR_FILENO, report);
  }
}

void Fatal(const std::source_location& where, const std::string* msg) {
  if (msg) Write(Level::kFatal, where, *msg);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace detail
}  // namespace qlog
