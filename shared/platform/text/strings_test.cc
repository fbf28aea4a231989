#include "shared/platform/text/strings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform {
namespace {

// Numbers from settings and addresses are refused, never wrapped or thrown about.
TEST(ParseDecimalTest, OnlyDigitsWithinTheBound) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"30", 30},
      {"007", 7},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt},  // past 2^64
      {"18446744073709551616", std::nullopt},  // 2^64
      {std::string(1000, '9'), std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(ParseDecimal(text, 2147483647), want) << text;
  }
  EXPECT_EQ(ParseDecimal("18446744073709551615", UINT64_MAX), UINT64_MAX);
}

TEST(ParsePortTest, OneTo65535) {
  const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
      {"1", 1},
      {"3306", 3306},
      {"65535", 65535},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"119315", std::nullopt},                // 53779 once wrapped
      {"18446744073709551616", std::nullopt},  // 2^64: 0, the default port, once wrapped
      {"-3306", std::nullopt},
      {"", std::nullopt},
      {"33 06", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParsePort(text), want) << text;
}

TEST(LineBreakFaultTest, NulCrLf) {
  EXPECT_EQ(LineBreakFault("a b\t\x1b c"), "");
  EXPECT_EQ(LineBreakFault(""), "");
  EXPECT_EQ(LineBreakFault("a\nb"), "holds a line break");
  EXPECT_EQ(LineBreakFault("\r"), "holds a line break");
  EXPECT_EQ(LineBreakFault(std::string("a\0b", 3)), "holds NUL");
  EXPECT_EQ(LineBreakFault(std::string("\n\0", 2)), "holds NUL");
}

// The five characters that end or open markup become references; everything else, NUL and
// bytes above 0x7f included, stays as it is.
TEST(HtmlEscapeTest, MarkupCharacters) {
  EXPECT_EQ(HtmlEscape("a<b>&\"c'"), "a&lt;b&gt;&amp;&#34;c&#39;");
  EXPECT_EQ(HtmlEscape(""), "");
  EXPECT_EQ(HtmlEscape("&amp;"), "&amp;amp;");
  EXPECT_EQ(HtmlEscape(std::string("\0\xc3\xa9 /x", 6)), std::string("\0\xc3\xa9 /x", 6));
}

// A value up to the bound stays whole; a longer one keeps the bound's bytes and says its size.
TEST(CutTest, AtTheBoundAndPastIt) {
  EXPECT_EQ(Cut("abcd", 4), "abcd");
  EXPECT_EQ(Cut("", 0), "");
  EXPECT_EQ(Cut("abcde", 4), "abcd...(cut, 5 bytes)");
  std::string out = "x=";
  AppendCut(out, std::string(10000, 'q'), 3);
  EXPECT_EQ(out, "x=qqq...(cut, 10000 bytes)");
}

}  // namespace
}  // namespace platform
