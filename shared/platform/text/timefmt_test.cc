/*
 * Checks the duration and time text forms against tables of inputs with exact expected results,
 * including the full text of each parse error. The zone tests change the TZ variable of the whole
 * process, so they run in a fixture that clears it again.
 */
#include "shared/platform/text/timefmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace platform {
namespace {

using std::chrono::nanoseconds;

TEST(DurationTest, Format) {
  struct Case {
    std::int64_t ns;
    std::string want;
  };
  // The rows sit on both sides of the unit changes, such as 999999999 and 1000000000, and end with
  // the two int64 extremes, whose last digits differ (7 and 8).
  const std::vector<Case> cases = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {1500, "1.5\xC2\xB5s"},
      {1000, "1\xC2\xB5s"},
      {1500000, "1.5ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {123250000000, "2m3.25s"},
      {3600000000000, "1h0m0s"},
      {-1500000, "-1.5ms"},
      {90061000000001, "25h1m1.000000001s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(DurationTest, Parse) {
  struct Case {
    std::string in;
    std::int64_t ns;
  };
  // The five-unit row adds up as 1 + 2000 + 3000 + 4000 + 5000000 = 5009001. In the last row the
  // fraction is far below a nanosecond and is cut to zero.
  const std::vector<Case> cases = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5000000000},
      {"1h30m", 5400000000000},
      {".5s", 500000000},
      {"5.s", 5000000000},
      {"-1.5h", -5400000000000},
      {"1ns2us3\xC2\xB5s4\xCE\xBCs5ms", 5009001},
      {"0.000000001s", 1},
      {"2562047h47m16.854775807s", std::numeric_limits<std::int64_t>::max()},
      {"-2562047h47m16.854775808s", std::numeric_limits<std::int64_t>::min()},
      {"1.00000000000000000000001s", 1000000000},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // An assertion rather than an expectation, because the next line reads the value.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << ErrorText(got.error());
    EXPECT_EQ(got->count(), c.ns) << c.in;
  }
}

TEST(DurationTest, ParseErrors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // 9223372036854775808ns is one more than the largest positive count. 2562048h passes the digit
  // checks and fails when multiplied by its unit, while the row of nines already fails on its
  // digits.
  const std::vector<Case> cases = {
      {"", R"(time: invalid duration "")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"5d", R"(time: unknown unit "d" in duration "5d")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"3\xC3\xA9", R"(time: unknown unit "\xc3\xa9" in duration "3\xc3\xa9")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(ErrorText(got.error()), c.want);
  }
}

class Rfc3339Test : public ::testing::Test {
 protected:
  void SetTz(const char* tz) {
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; localtime_r is not required to do that itself.
    tzset();
  }
  // Runs after a failed test too, so a zone set here does not carry over to later tests.
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(Rfc3339Test, LocalZones) {
  // 2024-05-01T04:30:00Z plus 0.9 s: the fraction is dropped, never rounded up.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1714537800)) +
                 std::chrono::milliseconds(900);
  // One instant in three zones covers the "Z" form, a half-hour offset to the east and a negative
  // offset.
  SetTz("UTC");
  EXPECT_EQ(FormatRFC3339Local(t), "2024-05-01T04:30:00Z");
  SetTz("Asia/Kolkata");
  EXPECT_EQ(FormatRFC3339Local(t), "2024-05-01T10:00:00+05:30");
  SetTz("America/New_York");
  EXPECT_EQ(FormatRFC3339Local(t), "2024-05-01T00:30:00-04:00");
}

}  // namespace
}  // namespace platform
