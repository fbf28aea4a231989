/*
 * Checks the exact text that Sprintf, SprintList, FormatValue and Errorf produce, so a change of a
 * single byte in the formatter's output shows up here. The table tests format their cases while
 * the table is being built and compare got with want in a loop afterwards; the others assert
 * directly. Peer, Made and Code are argument types that describe themselves to the formatter
 * through a FmtFields or String member. A wrong call is expected to leave marker text such as
 * %!d(string=x) in the result rather than to throw.
 */
#include "shared/platform/text/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace platform {
namespace {

// Prints through FmtFields: the order of the r calls is the order of the output, and the names
// given to r show only under %+v.
struct Peer {
  std::string name;
  int port;
  void FmtFields(FmtRecord& r) const {
    r("Name", name);
    r("Port", port);
  }
};

// The result of String stands for the whole value, so Code{} under %s prints as VXT1 without
// braces.
struct Code {
  std::string String() const { return "VXT1"; }
};

TEST(SprintfTest, Verbs) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Width counts characters, not bytes: the two-byte character under %5s gets four spaces.
  // Precision cuts before width pads, so %8.3s of abcdef is five spaces and abc. 'x' + 0 is an
  // int, which %q prints as a rune, while a plain char counts as a string, as the marker in the
  // last case shows. Under %v, 100000.0 stays plain but 1e6 turns to 1e+06.
  const std::vector<Case> cases = {
      {Sprintf("%s=%d", "a", 5), "a=5"},
      {Sprintf("%v %v %v", std::string("x"), -7, true), "x -7 true"},
      {Sprintf("%t", false), "false"},
      {Sprintf("%5d|%-5d|%05d|%+d", 42, 42, -42, 3), "   42|42   |-0042|+3"},
      {Sprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5), "ff FF 0xff 10 101"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%q", 'x' + 0), "'x'"},
      {Sprintf("%c|%U", 0x4E16, 0x4E16), "\xE4\xB8\x96|U+4E16"},
      {Sprintf("%.2f %f %e", 3.14159, 1.5, 1234.5678), "3.14 1.500000 1.234568e+03"},
      {Sprintf("%g %g %.3g", 0.5, 1.7e9, 1234.5678), "0.5 1.7e+09 1.23e+03"},
      {Sprintf("%v %v %v %v", 100000.0, 1e6, 0.0001, 0.00001), "100000 1e+06 0.0001 1e-05"},
      {Sprintf("%v", 1.73456789e9), "1.73456789e+09"},
      {Sprintf("%v %v", 0.1f, 2.0), "0.1 2"},
      {Sprintf("%v %v %v", std::numeric_limits<double>::infinity(),
               -std::numeric_limits<double>::infinity(), std::nan("")),
       "+Inf -Inf NaN"},
      {Sprintf("%v", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%8.3s|%-4s|", "abcdef", "ab"), "     abc|ab  |"},
      {Sprintf("%5s|", "\xC3\xA9"), "    \xC3\xA9|"},
      {Sprintf("%p %p", static_cast<const void*>(nullptr),
               reinterpret_cast<const void*>(0xc000123400)),
       "0x0 0xc000123400"},
      {Sprintf("%*d|%-*d|", 4, 7, 3, 7), "   7|7  |"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%s", Code{}), "VXT1"},
      {Sprintf("%c", 'z'), "%!c(string=z)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, CompositeValues) {
  const std::vector<std::string> words = {"a", "b", "c"};
  // The 1 for iss is stored as a double, yet has to print without a decimal point.
  const std::map<std::string, double> claims = {{"iat", 1.7e9}, {"exp", 1.73456789e9}, {"iss", 1}};
  const Peer peer{"zk1", 2181};
  EXPECT_EQ(Sprintf("%v", words), "[a b c]");
  EXPECT_EQ(Sprintf("%q", words), "[\"a\" \"b\" \"c\"]");
  EXPECT_EQ(Sprintf("%v", std::vector<int>{}), "[]");
  EXPECT_EQ(Sprintf("%v", std::span<const std::string>(words).subspan(1)), "[b c]");
  EXPECT_EQ(Sprintf("%v", claims), "map[exp:1.73456789e+09 iat:1.7e+09 iss:1]");
  EXPECT_EQ(Sprintf("%v|%+v", peer, peer), "{zk1 2181}|{Name:zk1 Port:2181}");
  EXPECT_EQ(Sprintf("%v", std::vector<Peer>{peer}), "[{zk1 2181}]");
  // A verb applies to the elements, so the mismatch marker lands inside the brackets; the width of
  // 3 below likewise pads each number, not the list.
  EXPECT_EQ(Sprintf("%d", std::vector<std::string>{"a"}), "[%!d(string=a)]");
  EXPECT_EQ(Sprintf("%3d", std::vector<int>{1, 2}), "[  1   2]");
  EXPECT_EQ(Sprintf("%v", std::vector<bool>{true, false}), "[true false]");
  // The type names are the formatter's own, not C++ ones: a double is float64 and a vector of
  // strings is []string.
  EXPECT_EQ(Sprintf("%T %T %T", words, claims, nullptr), "[]string map[string]float64 <nil>");
}

// A record whose fields are made for the call, as text forms often are.
struct Made {
  // Ends Text and is the last element of List, so the output tells two records apart.
  int n;
  void FmtFields(FmtRecord& r) const {
    // The string is a temporary that dies with this statement. Forty characters do not fit the
    // in-place buffer of common std::string implementations, so a view kept past the call would
    // point at freed heap memory.
    r("Text", std::string(40, 'x') + std::to_string(n));
    r("List", std::vector<std::string>{std::string(20, 'y'), std::to_string(n)});
  }
};

// Arguments look at the texts they are given instead of copying them; what must outlive its
// value keeps a copy: a temporary string, a record's fields, and an argument copied elsewhere.
TEST(SprintfTest, ArgumentsOutliveTemporaryTexts) {
  const std::string x40(40, 'x'), y20(20, 'y');
  // The source string is gone once this line ends, so the check below depends on kept owning its
  // text.
  const FmtArg kept(std::string(30, 'k'));
  EXPECT_EQ(FormatValue(kept), std::string(30, 'k'));
  const FmtArg record(Made{7});
  EXPECT_EQ(FormatValue(record), "{" + x40 + "7 [" + y20 + " 7]}");
  std::vector<FmtArg> copies;
  {
    // Declared before looked and so destroyed after it, as an argument that only views its text
    // requires.
    const std::string text(25, 't');
    const FmtArg looked(text);
    // The copy is read after the block has ended, when looked and text no longer exist.
    copies.push_back(record);
    EXPECT_EQ(FormatValue(looked), text);
  }
  EXPECT_EQ(FormatValue(copies[0]), "{" + x40 + "7 [" + y20 + " 7]}");
  EXPECT_EQ(Sprintf("%v|%+v", Made{1}, Made{2}),
            "{" + x40 + "1 [" + y20 + " 1]}|{Text:" + x40 + "2 List:[" + y20 + " 2]}");
  // Map keys print as they are under %v and %s, and as strings under any other verb.
  EXPECT_EQ(
      Sprintf("%v %s %d", std::map<std::string, int>{{"b", 2}, {"a", 1}},
              std::map<std::string, std::string>{{"k", "v"}}, std::map<std::string, int>{{"a", 1}}),
      "map[a:1 b:2] map[k:v] map[%!d(string=a):1]");
}

TEST(SprintfTest, JsonValues) {
  // ordered_json keeps the keys as parsed, type first, so the sorted output below shows that the
  // formatter orders them itself.
  const auto claims = nlohmann::ordered_json::parse(
      R"({"type":"uauth","exp":1.73456789e9,"iat":17,"roles":["executeadmin"],"x":null,"ok":true})");
  EXPECT_EQ(Sprintf("%v", claims),
            "map[exp:1.73456789e+09 iat:17 ok:true roles:[executeadmin] type:uauth x:<nil>]");
  EXPECT_EQ(SprintList(nlohmann::json("t"), nlohmann::json::array()), "[t []]");
}

TEST(SprintfTest, Errors) {
  const Err err = NewError("boom");
  // A default Err holds no error and prints like nullptr under %v.
  const Err none;
  EXPECT_EQ(Sprintf("%v|%s|%q", err, err, err), "boom|boom|\"boom\"");
  EXPECT_EQ(Sprintf("%v|%v", none, nullptr), "<nil>|<nil>");
  // An absent error with %s gets a marker, as log readers see it.
  EXPECT_EQ(Sprintf("%s", none), "%!s(<nil>)");
  EXPECT_EQ(Sprintf("%d", err), "%!d(error=boom)");
  EXPECT_EQ(Sprintf("%w", err), "boom");
  // Errorf returns an Err, so ErrorText is needed to get at the message.
  EXPECT_EQ(ErrorText(Errorf("read %s: %v", "x", err)), "read x: boom");
  EXPECT_EQ(Sprintf("%v", std::vector<Err>{err, nullptr}), "[boom <nil>]");
}

TEST(SprintfTest, Markers) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Leftover arguments share one EXTRA marker, each with its type and value. In "50% off" the
  // space is read as a flag, which makes o the verb and leaves ff as text. A width or precision
  // argument of the wrong type is used up and marked, and the verb still formats the 5 after it.
  const std::vector<Case> cases = {
      {Sprintf("%s"), "%!s(MISSING)"},
      {Sprintf("%s %d", "a"), "a %!d(MISSING)"},
      {Sprintf("x", "y"), "x%!(EXTRA string=y)"},
      {Sprintf("%d", 1, "y", 2.5, nullptr), "1%!(EXTRA string=y, float64=2.5, <nil>)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%s", std::int64_t{5}), "%!s(int64=5)"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("%t", 1.5), "%!t(float64=1.5)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
      {Sprintf("%p", "s"), "%!p(string=s)"},
      {Sprintf("%d", nullptr), "%!d(<nil>)"},
      {Sprintf("100%"), "100%!(NOVERB)"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("50% off"), "50%!o(MISSING)ff"},
      {Sprintf("%*d", "w", 5), "%!(BADWIDTH)5"},
      {Sprintf("%.*d", "p", 5), "%!(BADPREC)5"},
      {Sprintf("%!"), "%!!(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SprintfTest, UserTextIsNeverAFormat) {
  const std::string user = "%s%n%x%p";
  EXPECT_EQ(Sprintf("got %s", user), "got %s%n%x%p");
  // As the format itself, the same text has four verbs and no arguments, so it yields four
  // markers; %n writes nothing to memory, unlike in C.
  EXPECT_EQ(Sprintf(user), "%!s(MISSING)%!n(MISSING)%!x(MISSING)%!p(MISSING)");
}

TEST(SprintListTest, Lists) {
  EXPECT_EQ(SprintList(), "[]");
  EXPECT_EQ(SprintList("a", 1, 2.5, true), "[a 1 2.5 true]");
  // Elements print as under %v: the empty Err becomes <nil>, and nested lists and maps keep their
  // own brackets.
  EXPECT_EQ(SprintList(NewError("e"), Err{}, std::vector<std::string>{"x", "y"},
                       std::map<std::string, int>{{"k", 1}}),
            "[e <nil> [x y] map[k:1]]");
  EXPECT_EQ(SprintList(1.7e9), "[1.7e+09]");
}

}  // namespace
}  // namespace platform
