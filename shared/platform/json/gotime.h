#pragma once

// An instant with its zone offset, as the stored records and replies carry one in JSON: written as
// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and "Z" for offset zero,
// read back from that form. The zero value is the first instant of year 1, UTC.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "shared/platform/text/error.h"

namespace platform {

struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t unix_seconds = kZeroUnix;
  int32_t nanos = 0;
  int32_t offset_seconds = 0;  // east of UTC

  // RFC 3339 with the fraction as needed: "2024-01-02T03:04:05.12+05:30", "0001-01-01T00:00:00Z".
  std::string RFC3339Nano() const;
  // Reads RFC 3339 text; errors read `parsing time "x" as
  // "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`.
  static Result<Time> ParseRFC3339(std::string_view text);
  // The form that "%v" prints: "2024-01-02 03:04:05.12 +0530 +0530", "... +0000 UTC".
  std::string String() const;

  // JSON form (see json.h): a string; null leaves the value as it was.
  void JsonWriteTo(std::string& out) const;
  std::string JsonReadFrom(const nlohmann::ordered_json& j);

  friend bool operator==(const Time&, const Time&) = default;
};

}  // namespace platform
