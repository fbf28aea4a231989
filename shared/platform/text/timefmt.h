#pragma once

// Durations and times in the text forms that the service's logs and replies show.

#include <chrono>
#include <string>
#include <string_view>

#include "shared/platform/text/error.h"

namespace platform {

// A duration as the logs show it: "0s", "850ns", "1.5µs", "1.5ms", "2m3.25s", "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Reads a duration: a signed sequence of numbers with units ns, us, µs, μs, ms, s, m, h
// ("1h30m", "-.5s", "0"); errors read `time: invalid duration "abc"` and the like.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// RFC 3339 in local time with whole seconds: "2024-05-01T10:00:00+05:30", "Z" for offset zero.
std::string FormatRFC3339Local(std::chrono::system_clock::time_point t);

// "YYYY/MM/DD HH:MM:SS " in local time: the prefix of the few lines written straight to stderr.
std::string StderrLogPrefix();
// Writes the prefix, the text and "\n" to standard error at once, and flushes it.
void WriteStderrLine(std::string_view text);

}  // namespace platform
