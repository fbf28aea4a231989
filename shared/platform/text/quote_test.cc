/*
 * Checks Quote, QuoteRune and LogValue, then the trimming and ASCII case helpers of strings.h.
 * Tables of Case pair an input with its exact output, and the loops stream the input or expected
 * text into the failure message so that a bad row can be found. Where the expected text is a raw
 * literal, its backslashes are characters of the output.
 */
#include "shared/platform/text/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/platform/text/strings.h"

namespace platform {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(QuoteTest, EveryClass) {
  // The explicit length of 4 keeps the string from ending at its leading NUL. A truncated sequence
  // is escaped byte by byte, so E2 82 gives \xe2\x82.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"\xFF\xC3(\xE2\x82", R"("\xff\xc3(\xe2\x82")"},
      {"caf\xC3\xA9 \xE4\xB8\x96 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE4\xB8\x96 \xF0\x9F\x98\x80\""},
      {"\xC2\xA0|\xE2\x80\x8B|\xC2\x85|\xE2\x80\xA8", R"("\u00a0|\u200b|\u0085|\u2028")"},
      {"\xEF\xBB\xBF|\xF3\xA0\x80\x81", R"("\ufeff|\U000e0001")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is invalid UTF-8
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},   // a real U+FFFD is printable
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// Long texts are scanned several bytes at a time: every kind of byte that must be escaped or
// decoded is found at every place within and across those steps.
TEST(QuoteTest, EscapesAtEveryOffset) {
  // Space and ~ are the two ends of the unescaped range, next to 0x1f and 0x7f, so a bound that is
  // off by one fails here.
  const std::vector<Case> specials = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\n", R"(\n)"},
      {std::string(1, '\0'), R"(\x00)"},
      {"\x1f", R"(\x1f)"},
      {"\x7f", R"(\x7f)"},
      {"\xFF", R"(\xff)"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x80\xA8", R"(\u2028)"},
      {" ", " "},
      {"~", "~"},
  };
  for (const auto& c : specials) {
    // With 20 filler bytes, at = 3 puts the special byte in the first eight-byte step, 10 in the
    // second and 17 in the byte-by-byte tail.
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string in = std::string(at, 'a') + c.in + std::string(20 - at, 'z');
      const std::string want =
          "\"" + std::string(at, 'a') + c.want + std::string(20 - at, 'z') + "\"";
      EXPECT_EQ(Quote(in), want) << c.want << " at " << at;
    }
  }
}

TEST(QuoteTest, Runes) {
  EXPECT_EQ(QuoteRune('a'), "'a'");
  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  // Only the delimiter in use is escaped, so a double quote stays bare between single quotes.
  EXPECT_EQ(QuoteRune('"'), "'\"'");
  EXPECT_EQ(QuoteRune('\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(0x200B), R"('\u200b')");
  // A value past 0x10FFFF is replaced by U+FFFD before quoting.
  EXPECT_EQ(QuoteRune(0x110000), "'\xEF\xBF\xBD'");
}

TEST(LogValueTest, BareOrQuoted) {
  const std::vector<Case> cases = {
      {"info", "info"},
      {"a-Z.0/9@x^y_z+w", "a-Z.0/9@x^y_z+w"},
      {"", ""},  // an empty value is made only of allowed characters: written bare
      {"two words", R"("two words")"},
      {"10:00", R"("10:00")"},
      {"[a b]", R"("[a b]")"},
      {"k=v", R"("k=v")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"line\n", R"("line\n")"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogValue(c.in), c.want) << c.in;
  EXPECT_EQ(LogValue("info", true), R"("info")");
  EXPECT_EQ(LogValue("", true), R"("")");
}

TEST(StringsTest, TrimSpaceAndCase) {
  const std::vector<Case> cases = {
      {"  x y \t\n", "x y"},
      {"\xC2\x85\xC2\xA0x\xE3\x80\x80\xE2\x80\x8A", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B is not white space
      {"\v\f\r", ""},
      {"\xFFx ", "\xFFx"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  // A std::string temporary selects the overload that returns an owned string; the literal below
  // gets a view.
  EXPECT_EQ(TrimSpace(std::string(" owned ")), "owned");
  EXPECT_EQ(TrimSpace(" literal "), "literal");
  EXPECT_EQ(ToLower("WARN Level-1 \xC3\x89"), "warn level-1 \xC3\x89");
  EXPECT_EQ(ToUpper("bearer x"), "BEARER X");
}

}  // namespace
}  // namespace platform
