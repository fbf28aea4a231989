// Cost of a log call the level refuses, and of a written line (to /dev/null).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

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

int main() {
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  qlog::LogConfig config;
  config.Out = null_fd;
  config.Level = "error";
  qlog::QlogInit(config);
  const qlog::LogFields lf{std::string(qlog::kModQelConfig), std::string(qlog::kOpRead)};
  const std::string value = "some value";

  const double refused_f = NanosPerCall(10'000'000, [&](int i) { lf.Debugf("%s %d", value, i); });
  const double refused_v = NanosPerCall(10'000'000, [&](int i) { lf.Debug(value, i); });
  const double written = NanosPerCall(200'000, [&](int i) { lf.Errorf("%s %d", value, i); });
  qlog::SetLogLevel("debug");
  const double with_source = NanosPerCall(200'000, [&](int i) { lf.Errorf("%s %d", value, i); });

  std::printf("refused Debugf:          %8.1f ns/call\n", refused_f);
  std::printf("refused Debug:           %8.1f ns/call\n", refused_v);
  std::printf("written Errorf:          %8.1f ns/call\n", written);
  std::printf("written Errorf + source: %8.1f ns/call\n", with_source);
  close(null_fd);
}
