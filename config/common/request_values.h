#pragma once

// Request values checked where they enter the process: before they reach the service's
// environment table, a program's argument list or a file the service writes. Each operation
// checks its request's values before it changes anything; the environment table and the program
// runner refuse such values again as a last line (shared/platform/os/env.h, run.h), so a value one
// caller forgot can fail only that caller, never every later program start.
//
//   if (Err err = CheckRequestValues(ValueRule::kOneLine, {{"zk_uri", req.ZkUri}})) return err;

#include <initializer_list>
#include <string_view>

#include "shared/platform/text/error.h"

namespace common {

// What a value must be to be passed on.
enum class ValueRule {
  // No NUL, CR or LF, and at most 4,096 bytes: a value of the environment table, an argument
  // after an option name, a line of the host configuration file.
  kOneLine,
  // kOneLine, and not beginning with "-": an argument of its own, which the program would take
  // for one of its options, or an option value of a script that reads it so.
  kPlainArgument,
  // No control character at all (U+0000 to U+001F, U+007F to U+009F), and at most 4,096 bytes:
  // a field of a file another program parses.
  kPrintable,
};

struct RequestValue {
  std::string_view key;  // the request's JSON key, which the refusal names
  std::string_view value;
};

// The first value that breaks the rule is "ErrInvalidInput" "Invalid <key>: the value holds a
// line break" (or "holds NUL", "is longer than 4096 bytes", "begins with \"-\"", "holds a control
// character"), logged at error level without the value, which may be a password. nullptr when
// every value passes.
platform::Err CheckRequestValues(ValueRule rule, std::initializer_list<RequestValue> values);

}  // namespace common
