// Cost of a log call the level refuses, and of a written line (to /dev/null); lines per second
// written to an appended file by 8 threads at once, at the debug level (with the source).
//   qlog_bench [FILE]   (FILE: where the threads' lines go; removed at the end)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "shared/qlog/qlog.h"

namespace {

template <class F>
double NanosPerCall(int n, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f(i);
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return took.count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  qlog::LogConfig config;
  config.Out = null_fd;
  config.Level = "error";
  platform::IgnoreError(qlog::QlogInit(config), "it always succeeds");
  const qlog::LogFields lf{qlog::kModQelConfig, qlog::kOpRead};
  const std::string value = "some value";

  const double refused_f = NanosPerCall(10'000'000, [&](int i) { lf.Debugf("%s %d", value, i); });
  const double refused_v = NanosPerCall(10'000'000, [&](int i) { lf.Debug(value, i); });
  const double written = NanosPerCall(200'000, [&](int i) { lf.Errorf("%s %d", value, i); });
  platform::IgnoreError(qlog::SetLogLevel("debug"), "a known level name");
  const double with_source = NanosPerCall(200'000, [&](int i) { lf.Errorf("%s %d", value, i); });

  // Kept lines (a request's): the cost of building a line, written together at the end.
  auto kept = qlog::BeginDeferring();
  const double built = NanosPerCall(200'000, [&](int i) {
    lf.Errorf("%s %d", value, i);
    if (i % 10 == 9) {
      qlog::EndDeferring();
      qlog::BeginDeferring();
    }
  });
  qlog::EndDeferring();

  std::printf("refused Debugf:          %8.1f ns/call\n", refused_f);
  std::printf("refused Debug:           %8.1f ns/call\n", refused_v);
  std::printf("written Errorf:          %8.1f ns/call\n", written);
  std::printf("written Errorf + source: %8.1f ns/call\n", with_source);
  std::printf("kept Errorf + source, ten lines a write: %8.1f ns/call\n", built);
  close(null_fd);

  const std::string path = argc > 1 ? argv[1] : "qlog_bench.log";
  const int file_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0600);
  config.Out = file_fd;
  config.Level = "debug";
  platform::IgnoreError(qlog::QlogInit(config), "it always succeeds");
  constexpr int kThreads = 8;
  constexpr int kLines = 100'000;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLines; ++i) lf.Debugf("%s %d\n", value, i);
    });
  }
  for (auto& t : threads) t.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("8 threads, debug lines to a file: %8.0f lines/s\n",
              kThreads * kLines / took.count());
  close(file_fd);
  unlink(path.c_str());
}
