#pragma once

// The command line of the service, parsed by the customary rules of its platform: "-name value",
// "-name=value" or "--name ...", parsing stops at the first non-option or at "--", and "-h" or
// "-help" asks for the usage.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/platform/os/host_paths.h"

namespace config {

struct Options {
  std::string loglvl = "Debug";
  std::string logpath = std::string(platform::kDefaultLogFile);
  std::string port = "8105";
  int64_t readheadertimeout = 2;
  int64_t writetimeout = 600;
  std::string overrideKafkaSecure = "yes";
};

struct ParsedOptions {
  enum class Status { kOk, kHelp, kError };
  Status status = Status::kOk;
  Options options;
  // What goes to standard error: the complaint and the usage, or the usage alone.
  std::string message;
  // The process's exit status for kHelp (0) and kError (2).
  int exit_code = 0;
  // Whether -logpath was given (the default is a host path).
  bool logpath_given = false;
};

// args: the arguments after the program name.
ParsedOptions ParseOptions(const std::vector<std::string>& args, std::string_view program);

// "Usage of <program>:" and every option with its type, help text and default, by name.
std::string Usage(std::string_view program);

// Parses an integer the way the option parser does: optional sign, "0x", "0o", "0b" or a
// leading "0" (octal) for the base, "_" between digits; "parse error" or "value out of range".
bool ParseInt64(std::string_view text, int64_t& out, std::string& error);

}  // namespace config
