#pragma once

// The schedule record that scan settings embed.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "shared/platform/json/json.h"
#include "shared/platform/text/error.h"
#include "shared/platform/text/format.h"

namespace schedule {

// How often a schedule runs: "none", "once", "daily", "weekly" or "monthly". Writing never
// checks the value; only reading JSON refuses anything else.
class ScheduleFrequencyT {
 public:
  ScheduleFrequencyT() = default;
  ScheduleFrequencyT(std::string value) : value_(std::move(value)) {}
  ScheduleFrequencyT(const char* value) : value_(value) {}

  const std::string& String() const { return value_; }
  // Lets the JSON writer write the value as a plain string.
  operator std::string_view() const { return value_; }
  friend bool operator==(const ScheduleFrequencyT&, const ScheduleFrequencyT&) = default;

  // Decodes one JSON value: a string holding one of the five names is stored; anything else
  // fails with "ErrInvalidScheduleFrequency" and leaves the value unchanged.
  platform::Err UnmarshalJSON(std::string_view data);
  // The value as a JSON string.
  platform::Result<std::string> MarshalJSON() const;

 private:
  std::string value_;
};

inline const ScheduleFrequencyT None = "none";
inline const ScheduleFrequencyT Once = "once";
inline const ScheduleFrequencyT Daily = "daily";
inline const ScheduleFrequencyT Weekly = "weekly";
inline const ScheduleFrequencyT Monthly = "monthly";

struct ScheduleT {
  ScheduleFrequencyT Type;
  std::string StartDate;
  std::string StartTime;
  std::string Duration;

  template <class V>
  void Fields(V& v) {
    v("type", Type);
    v("startdate", StartDate);
    v("starttime", StartTime);
    v("duration", Duration);
  }
  void FmtFields(platform::FmtRecord& r) const {
    r("Type", Type);
    r("StartDate", StartDate);
    r("StartTime", StartTime);
    r("Duration", Duration);
  }
};

}  // namespace schedule

namespace platform::json_detail {

// Records holding a frequency decode it through its own reader, which also sees null. The
// reader's coded error becomes the decoding error (its text) unless an earlier one was kept.
template <>
void Read<schedule::ScheduleFrequencyT>(const nlohmann::ordered_json& j,
                                        schedule::ScheduleFrequencyT& out, DecodeState& st);

}  // namespace platform::json_detail
