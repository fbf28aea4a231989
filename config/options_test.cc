/*
 * Checks the integer parser through tables of accepted and refused texts, then the option parser
 * through whole argument lists. The refused cases compare the exact error text, and the option
 * errors compare the full message including the usage, so rewording either one breaks these tests.
 */
#include "config/options.h"

#include <gtest/gtest.h>

#include <limits>

namespace config {
namespace {

TEST(ParseInt64Test, Accepted) {
  // Covers each base prefix, both signs and the two ends of the int64_t range. "010" is 8 because
  // a leading zero selects octal.
  const std::pair<const char*, int64_t> cases[] = {
      {"0", 0},
      {"42", 42},
      {"-7", -7},
      {"+7", 7},
      {"0x10", 16},
      {"0X1f", 31},
      {"0o17", 15},
      {"010", 8},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_1_0", 16},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& [text, value] : cases) {
    int64_t got = 0;
    std::string error;
    EXPECT_TRUE(ParseInt64(text, got, error)) << text << " " << error;
    EXPECT_EQ(got, value) << text;
  }
}

TEST(ParseInt64Test, Refused) {
  // "08" fails because the leading zero makes it octal, where 8 is no digit. The two decimal range
  // cases lie exactly one past each limit.
  const std::pair<const char*, const char*> cases[] = {
      {"", "parse error"},
      {"abc", "parse error"},
      {"1.5", "parse error"},
      {"08", "parse error"},
      {"0x", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"1__0", "parse error"},
      {" 1", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0xFFFFFFFFFFFFFFFFFF", "value out of range"},
  };
  for (const auto& [text, message] : cases) {
    int64_t got = 0;
    std::string error;
    EXPECT_FALSE(ParseInt64(text, got, error)) << text;
    EXPECT_EQ(error, message) << text;
  }
}

TEST(ParseOptionsTest, ValuesAndStops) {
  // "-nosuch" would be an unknown option, so kOk shows that parsing stopped at "--".
  ParsedOptions p = ParseOptions(
      {"-port", "-1", "--loglvl=", "-readheadertimeout=0x10", "--", "-nosuch"}, "prog");
  ASSERT_EQ(p.status, ParsedOptions::Status::kOk);
  EXPECT_EQ(p.options.port, "-1");  // a value is taken even when it starts with "-"
  EXPECT_EQ(p.options.loglvl, "");
  EXPECT_EQ(p.options.readheadertimeout, 16);
  EXPECT_EQ(p.options.writetimeout, 600);
  EXPECT_FALSE(p.logpath_given);
  EXPECT_TRUE(ParseOptions({"-logpath", "/x"}, "prog").logpath_given);
  // A lone "-" counts as a non-option and also ends parsing.
  EXPECT_EQ(ParseOptions({"-", "-nosuch"}, "prog").status, ParsedOptions::Status::kOk);
}

TEST(ParseOptionsTest, ErrorsAndHelp) {
  ParsedOptions bad = ParseOptions({"-writetimeout", "x"}, "prog");
  EXPECT_EQ(bad.status, ParsedOptions::Status::kError);
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.message,
            "invalid value \"x\" for flag -writetimeout: parse error\n" + Usage("prog"));
  // Help returns at once, so the unknown option behind it is never reported.
  ParsedOptions help = ParseOptions({"-port", "1", "-help", "-nosuch"}, "prog");
  EXPECT_EQ(help.status, ParsedOptions::Status::kHelp);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.message, Usage("prog"));
}

}  // namespace
}  // namespace config
