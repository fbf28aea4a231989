/*
 * Converts a schedule frequency to and from a JSON string, with reading limited to the five names
 * declared beside the type. Record decoding arrives through the Read specialization, which turns
 * the parsed node back into text and hands it to UnmarshalJSON, so both routes apply the same
 * check.
 */
#include "microservices/common/schedule/schedule.h"

#include "shared/platform/text/format.h"
#include "shared/vxterr/error.h"

namespace schedule {

platform::Err ScheduleFrequencyT::UnmarshalJSON(std::string_view data) {
  std::string text;
  if (platform::Err err = platform::JsonDecode(data, text)) {
    return vxterr::New(vxterr::ErrInvalidScheduleFrequency,
                       "Error Unmarshalling(JSON) schedule frequency", err);
  }
  // The comparison is exact: "daily" matches, while "Daily" and the empty string fall through to
  // the error below.
  for (const ScheduleFrequencyT* valid : {&None, &Once, &Daily, &Weekly, &Monthly}) {
    if (text == valid->value_) {
      value_ = std::move(text);
      return nullptr;
    }
  }
  return vxterr::New(vxterr::ErrInvalidScheduleFrequency,
                     platform::Sprintf("Invalid data for schedule type, data: %s", text));
}

platform::Result<std::string> ScheduleFrequencyT::MarshalJSON() const {
  // Encoding a string cannot fail.
  return platform::JsonEncode(value_);
}

}  // namespace schedule

namespace platform::json_detail {

template <>
void Read<schedule::ScheduleFrequencyT>(const nlohmann::ordered_json& j,
                                        schedule::ScheduleFrequencyT& out, DecodeState& st) {
  platform::Err err = out.UnmarshalJSON(platform::JsonWrite(j));
  // An error kept earlier in the same decode wins over this one.
  if (err && st.first_error.empty()) st.first_error = err->Error();
}

}  // namespace platform::json_detail
