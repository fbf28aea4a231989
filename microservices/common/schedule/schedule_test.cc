/*
 * Checks frequency decoding through a whole ScheduleT and by direct calls to UnmarshalJSON, then
 * the writing side. The decoding cases start from a known value, so a refused input can be seen to
 * leave it alone. The last part feeds an unlisted name to the writers and compares their exact
 * output.
 */
#include "microservices/common/schedule/schedule.h"

#include <gtest/gtest.h>

#include "shared/platform/json/json.h"
#include "shared/platform/text/format.h"
#include "shared/vxterr/error.h"

namespace {

using schedule::ScheduleFrequencyT;
using schedule::ScheduleT;

TEST(Schedule, FrequencyReadingTable) {
  struct Case {
    std::string json;
    std::string want_type;  // after decoding over a record that held "weekly"
    std::string want_error;
  };
  // The offending text is appended, so the empty string and null both end right after "data: ".
  const std::string bad_name =
      "ErrInvalidScheduleFrequency: Invalid data for schedule type, data: ";
  const std::vector<Case> cases = {
      {R"({"type":"none"})", "none", ""},
      {R"({"type":"once"})", "once", ""},
      {R"({"type":"daily"})", "daily", ""},
      {R"({"type":"weekly"})", "weekly", ""},
      {R"({"TYPE":"monthly"})", "monthly", ""},
      {R"({"type":"Daily"})", "weekly", bad_name + "Daily"},
      {R"({"type":""})", "weekly", bad_name},
      {R"({"type":null})", "weekly", bad_name},
      {R"({"type":5})", "weekly",
       "ErrInvalidScheduleFrequency: Error Unmarshalling(JSON) schedule frequency, json: cannot "
       "unmarshal number into Go value of type string"},
      {R"({"startdate":"2024-01-01"})", "weekly", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ScheduleT s;
    // Starting from "weekly" tells an untouched field from a stored one; the row without a "type"
    // key relies on it.
    s.Type = schedule::Weekly;
    // A successful decode is compared as the text "<nil>", which lets one line serve both
    // outcomes.
    EXPECT_EQ(platform::ErrorText(platform::JsonDecode(c.json, s)),
              c.want_error.empty() ? "<nil>" : c.want_error);
    EXPECT_EQ(s.Type.String(), c.want_type);
  }
}

TEST(Schedule, ReaderErrorsAreCodedAndWriterChecksNothing) {
  ScheduleFrequencyT f = schedule::Once;
  platform::Err err = f.UnmarshalJSON("\"Monthly\"");
  ASSERT_NE(vxterr::AsError(err), nullptr);
  EXPECT_EQ(vxterr::AsError(err)->Code().text(), "ErrInvalidScheduleFrequency");
  EXPECT_EQ(f, schedule::Once);
  EXPECT_EQ(f.UnmarshalJSON("\"monthly\""), nullptr);
  EXPECT_EQ(f, schedule::Monthly);

  ScheduleT s{"Da<i>ly&", "2024-01-01", "10:00", "1h"};
  EXPECT_EQ(
      platform::JsonEncode(s),
      R"({"type":"Da\u003ci\u003ely\u0026","startdate":"2024-01-01","starttime":"10:00","duration":"1h"})");
  EXPECT_EQ(*s.Type.MarshalJSON(), R"("Da\u003ci\u003ely\u0026")");
  EXPECT_EQ(platform::Sprintf("%+v", s),
            "{Type:Da<i>ly& StartDate:2024-01-01 StartTime:10:00 Duration:1h}");
}

}  // namespace
