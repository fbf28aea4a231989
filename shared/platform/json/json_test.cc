/*
 * Pins the exact bytes the JSON encoder writes and the exact values and error texts the decoder
 * yields, using small records that name their fields through Fields. Encoding tests compare
 * strings character by character, so a change of field order, escaping or number form shows up
 * here. Decoding tests parse a literal into a record, then check both the returned error and the
 * fields, since a type error does not stop the remaining members from being read. The final tests
 * cover the whole-text form, which also rejects anything but white space behind the value.
 */
#include "shared/platform/json/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

// Nested inside Config, so it exercises both the inner braces when writing and the dotted path
// (".inner.port") in type errors.
struct Inner {
  std::string host;
  int port = 0;
  template <class V>
  void Fields(V& v) {
    v("host", host);
    v("port", port);
  }
};

// One field for each main kind of value the templates branch on. The keys mix cases ("zk_uri",
// "Secure") so that exact and case-ignoring matches can both be tried against the same record.
struct Config {
  // Starts non-empty on purpose: a test can then tell a field that was left alone ("keep") from
  // one that was overwritten with an empty string.
  std::string zk_uri = "keep";
  bool secure = false;
  std::int64_t big = 0;
  // The narrow type makes the range check reachable with small numbers: 255 is stored, 256 is a
  // type error.
  std::uint8_t small = 0;
  double ratio = 0;
  std::vector<std::string> names;
  // Optional, so three states stay apart: no value is written as null, an empty list as [], and
  // reading [] gives a present but empty list.
  std::optional<std::vector<int>> ids;
  Inner inner;
  std::map<std::string, int> counts;
  // nlohmann::json sorts object keys, so the order in the input is lost here; OrderedRaw below is
  // the counterpart that keeps it.
  nlohmann::json raw;
  std::string note;
  template <class V>
  void Fields(V& v) {
    v("zk_uri", zk_uri);
    v("Secure", secure);
    v("big", big);
    v("small", small);
    v("ratio", ratio);
    v("names", names);
    v("ids", ids);
    v("inner", inner);
    v("counts", counts);
    v("raw", raw);
    // The one field of this record that disappears from the output when empty; the others are
    // written even when they hold 0, false or null.
    v("note", note, kJsonOmitEmpty);
  }
};

// Two keys that differ only in case. The declaration order matters: a spelling that matches
// neither key exactly, such as "NAME", goes to the field declared first, here lower.
struct TwoNames {
  std::string lower, upper;
  template <class V>
  void Fields(V& v) {
    v("name", lower);
    v("Name", upper);
  }
};

struct OrderedRaw {
  nlohmann::ordered_json raw;
  template <class V>
  void Fields(V& v) {
    v("raw", raw);
  }
};

TEST(JsonWriteTest, GoBytes) {
  struct Case {
    std::string got;
    std::string want;
  };
  // The number cases sit on the borders of the plain form: 1e20 is still written in full while
  // 1e21 turns to an exponent, and 0.000001 stays plain while 1e-7 does not. 0.1f must be
  // shortened as a float, because widened to double it would print as 0.10000000149011612.
  // std::vector<bool> is listed because its elements are proxies, which Write has to convert to a
  // real bool before it can pick a branch.
  const std::vector<Case> cases = {
      {JsonEncode(std::string("<a>&\"\\/")), R"("\u003ca\u003e\u0026\"\\/")"},
      {JsonEncode(std::string("\n\r\t\b\f\x01\x1f\x7f")), R"("\n\r\t\u0008\u000c\u0001\u001f)"
                                                          "\x7f\""},
      {JsonEncode(std::string("\xE2\x80\xA8\xE2\x80\xA9")), R"("\u2028\u2029")"},
      {JsonEncode(std::string("ok\xFFx\xC3")), R"("ok\ufffdx\ufffd")"},
      {JsonEncode(std::string("caf\xC3\xA9 \xF0\x9F\x98\x80")), "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {JsonEncode(1e20), "100000000000000000000"},
      {JsonEncode(1e21), "1e+21"},
      {JsonEncode(1e-7), "1e-7"},
      {JsonEncode(1.5e-300), "1.5e-300"},
      {JsonEncode(0.000001), "0.000001"},
      {JsonEncode(1.7e9), "1700000000"},
      {JsonEncode(-0.5), "-0.5"},
      {JsonEncode(0.1f), "0.1"},
      {JsonEncode(std::numeric_limits<double>::quiet_NaN()), "null"},
      {JsonEncode(std::vector<int>{}), "null"},
      {JsonEncode(std::optional<std::vector<int>>(std::vector<int>{})), "[]"},
      {JsonEncode(std::vector<bool>{true, false}), "[true,false]"},
      {JsonEncode(std::map<std::string, int>{{"b", 2}, {"a", 1}}), R"({"a":1,"b":2})"},
      {JsonEncode(std::optional<std::map<std::string, int>>(std::map<std::string, int>{})), "{}"},
      {JsonWrite(nlohmann::json{{"typ", "JWT"}, {"alg", "RS256"}}),
       R"({"alg":"RS256","typ":"JWT"})"},
      {JsonWrite(nlohmann::ordered_json{{"z", 1}, {"a", {1.0, nullptr, "x<"}}}),
       R"({"z":1,"a":[1,null,"x\u003c"]})"},
      {JsonWrite(nlohmann::json{{"exp", 1734567890}, {"f", 2.5e21}, {"u", std::uint64_t{1} << 63}}),
       R"({"exp":1734567890,"f":2.5e+21,"u":9223372036854775808})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(JsonWriteTest, RecordKeepsDeclaredOrder) {
  Config c;
  c.names = {"a"};
  c.inner = {"h", 2181};
  c.counts = {{"y", 2}, {"x", 1}};
  // The keys are given as b, a and expected back as a, b, since this raw type sorts them, whereas
  // the record's own fields keep the order in which Fields names them.
  c.raw = nlohmann::json::parse(R"({"b":1,"a":[true]})");
  EXPECT_EQ(
      JsonEncode(c),
      R"({"zk_uri":"keep","Secure":false,"big":0,"small":0,"ratio":0,"names":["a"],"ids":null,)"
      R"("inner":{"host":"h","port":2181},"counts":{"x":1,"y":2},"raw":{"a":[true],"b":1}})");
  // With a value the omitted field comes back in its declared place, the last one, hence the
  // closing brace in the searched text.
  c.note = "n";
  EXPECT_NE(JsonEncode(c).find(R"(,"note":"n"})"), std::string::npos);
}

// A secret mark changes nothing that is read or written; HoldsSecret finds it at any depth.
struct Login {
  std::string user;
  std::string pass;
  template <class V>
  void Fields(V& v) {
    v("user", user);
    // Both options travel in one int: the writer tests only the omit bit, the reader ignores the
    // number, and the secret probe tests only the secret bit.
    v("pass", pass, kJsonSecret | kJsonOmitEmpty);
  }
};
struct Logins {
  std::optional<std::vector<Login>> logins;
  template <class V>
  void Fields(V& v) {
    v("logins", logins);
  }
};
struct LoginsByName {
  std::map<std::string, Login> by_name;
  template <class V>
  void Fields(V& v) {
    v("by_name", by_name);
  }
};

// HoldsSecret default-constructs the record and runs a probe through Fields, so the answer depends
// on the type alone and not on any stored value. For Logins it unwraps the optional, then the
// vector, and reaches Login's marked field.
TEST(JsonSecretTest, MarkedFieldsAreFoundAndReadAndWrittenAsAnyOther) {
  EXPECT_TRUE(HoldsSecret<Login>());
  EXPECT_TRUE(HoldsSecret<Logins>());
  EXPECT_TRUE(HoldsSecret<LoginsByName>());
  EXPECT_TRUE(HoldsSecret<std::vector<Login>>());
  EXPECT_FALSE(HoldsSecret<Config>());
  EXPECT_FALSE(HoldsSecret<Inner>());
  // Unwrapping ends at std::string, which is no record and so has no marks to find.
  EXPECT_FALSE(HoldsSecret<std::optional<std::vector<std::string>>>());

  Login login;
  ASSERT_EQ(JsonDecode(R"({"user":"u","PASS":"p"})", login), nullptr);
  EXPECT_EQ(login.pass, "p");
  EXPECT_EQ(JsonEncode(login), R"({"user":"u","pass":"p"})");
  login.pass.clear();
  EXPECT_EQ(JsonEncode(login), R"({"user":"u"})");
}

TEST(JsonDecodeTest, LenientRules) {
  Config c;
  // Values set beforehand show the difference between lists and maps: a decoded list replaces
  // "old", while decoded map members are added beside "kept".
  c.names = {"old"};
  c.counts = {{"kept", 1}};
  // The value of BIG is -(2^53 + 1), which a double cannot hold, so it survives only if integers
  // never pass through floating point. 255 is the largest value small accepts. The broken text
  // after the closing brace must not matter, as JsonDecode stops at the end of the first value.
  const std::string text =
      R"( {"ZK_URI":"zk:2181","secure":true,"BIG":-9007199254740993,"small":255,)"
      R"("ratio":1e3,"names":["x","y"],"unknown":{"deep":[1]},"ids":[],)"
      R"("inner":{"Host":"h","PORT":9},"counts":{"new":2},"raw":{"k":[1,"v"]},)"
      R"("note":null} trailing {garbage)";
  ASSERT_EQ(JsonDecode(text, c), nullptr);
  EXPECT_EQ(c.zk_uri, "zk:2181");
  EXPECT_TRUE(c.secure);
  EXPECT_EQ(c.big, -9007199254740993);
  EXPECT_EQ(c.small, 255);
  EXPECT_EQ(c.ratio, 1000);
  EXPECT_EQ(c.names, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(c.ids.has_value());
  EXPECT_TRUE(c.ids->empty());
  EXPECT_EQ(c.inner.host, "h");
  EXPECT_EQ(c.inner.port, 9);
  EXPECT_EQ(c.counts, (std::map<std::string, int>{{"kept", 1}, {"new", 2}}));
  EXPECT_EQ(JsonWrite(c.raw), R"({"k":[1,"v"]})");
  EXPECT_EQ(c.note, "");

  // null leaves a string as it was but empties a list, and a key that is absent leaves its
  // optional without a value.
  Config absent;
  ASSERT_EQ(JsonDecode(R"({"zk_uri":null,"names":null})", absent), nullptr);
  EXPECT_EQ(absent.zk_uri, "keep");
  EXPECT_FALSE(absent.ids.has_value());
  EXPECT_EQ(JsonDecode("{}", absent), nullptr);
}

TEST(JsonDecodeTest, ExactKeyWinsOverCaseFold) {
  TwoNames two;
  // "Name" matches upper exactly. "NAME" matches neither key exactly, so it falls to lower, the
  // first field that fits when case is ignored.
  ASSERT_EQ(JsonDecode(R"({"Name":"U","NAME":"F"})", two), nullptr);
  EXPECT_EQ(two.upper, "U");
  EXPECT_EQ(two.lower, "F");
}

// What repeated keys and keys differing only in case do, pinned as the decoder has always read
// them: a repeated key keeps the place of its first occurrence and takes the value of its last;
// the members are then applied in that order, each matching its field exactly or else ignoring
// case (so a later member of another case can still override).
TEST(JsonDecodeTest, RepeatedAndCaseVariantKeys) {
  struct Case {
    std::string text;
    std::string zk_uri;
    bool secure;
    std::string first_error;  // "" for none
  };
  // Traced for the fifth case: the two Zk_Uri members collapse to one in first place with "d", so
  // the order applied is d, b, c and the field ends as "c". A value replaced by a later one under
  // the same key is never read, so it cannot raise a type error either.
  const std::vector<Case> cases = {
      {R"({"zk_uri":"a","zk_uri":"b"})", "b", false, ""},
      {R"({"ZK_URI":"a","zk_uri":"b"})", "b", false, ""},
      {R"({"zk_uri":"a","ZK_URI":"b"})", "b", false, ""},
      // zk_uri keeps its first place with "c"; ZK_URI comes after it and wins.
      {R"({"zk_uri":"a","ZK_URI":"b","zk_uri":"c"})", "b", false, ""},
      {R"({"Zk_Uri":"a","zk_uri":"b","ZK_URI":"c","Zk_Uri":"d"})", "c", false, ""},
      // A wrong type followed by a right one under the same key: the last value alone is read.
      {R"({"zk_uri":1,"zk_uri":"ok"})", "ok", false, ""},
      {R"({"zk_uri":"ok","zk_uri":1})", "keep", false,
       "json: cannot unmarshal number into Go struct field .zk_uri of type string"},
      // The first type error follows the order of first places, not of the last values.
      {R"({"secure":"x","zk_uri":1,"secure":true})", "keep", true,
       "json: cannot unmarshal number into Go struct field .zk_uri of type string"},
      {R"({"SECURE":true,"Secure":false})", "keep", false, ""},
      {R"({"Secure":false,"SECURE":true})", "keep", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh record for each case, because "keep" and false are expected wherever nothing was
    // stored.
    Config cfg;
    Err err = JsonDecode(c.text, cfg);
    EXPECT_EQ(err ? err->Error() : "", c.first_error);
    EXPECT_EQ(cfg.zk_uri, c.zk_uri);
    EXPECT_EQ(cfg.secure, c.secure);
  }

  // Two fields whose keys differ only in case: exact matches go to their own field, any other
  // case to the first field declared, in the order of first places.
  TwoNames two;
  // NAME holds its first place with the value "G", so lower first takes "G" and is then
  // overwritten by the exact match "L".
  ASSERT_EQ(JsonDecode(R"({"NAME":"F","Name":"U","name":"L","NAME":"G"})", two), nullptr);
  EXPECT_EQ(two.lower, "L");
  EXPECT_EQ(two.upper, "U");
  TwoNames folded;
  // Here the case variant comes last, so it overrides the exact match in lower; upper is not
  // touched, as no member is spelled "Name".
  ASSERT_EQ(JsonDecode(R"({"name":"L","NAME":"G"})", folded), nullptr);
  EXPECT_EQ(folded.lower, "G");
  EXPECT_EQ(folded.upper, "");

  // A nested record replaced as a whole by the last value of its key.
  Config nested;
  // The first inner object is dropped before any field is read, so its host "h" never reaches the
  // record. Were the two merged, host would be "h".
  ASSERT_EQ(JsonDecode(R"({"inner":{"host":"h","port":1},"inner":{"port":2}})", nested), nullptr);
  EXPECT_EQ(nested.inner.host, "");
  EXPECT_EQ(nested.inner.port, 2);
  // Only the 5 is seen, which is a type error, so "h2" is not stored and host stays empty.
  EXPECT_EQ(ErrorText(JsonDecode(R"({"inner":{"host":"h2"},"inner":5})", nested)),
            "json: cannot unmarshal number into Go struct field .inner of type struct");
  EXPECT_EQ(nested.inner.host, "");

  // Maps and raw values see the same collapsed members; raw ones keep the first places.
  Config maps;
  ASSERT_EQ(JsonDecode(R"({"counts":{"b":1,"a":2,"b":3,"B":4},"raw":{"y":1,"x":2,"y":3}})", maps),
            nullptr);
  // Map keys are data, not field names: "b" and "B" stay two entries, with no case folding.
  EXPECT_EQ(maps.counts, (std::map<std::string, int>{{"B", 4}, {"a", 2}, {"b", 3}}));
  EXPECT_EQ(JsonWrite(maps.raw), R"({"x":2,"y":3})");
  OrderedRaw ordered;
  ASSERT_EQ(JsonDecode(R"({"raw":{"y":1,"x":[{"k":1,"j":2,"k":3}],"y":3,"Y":4}})", ordered),
            nullptr);
  // The collapsing also applies to objects nested inside raw values: k keeps its place before j
  // but takes the later value 3.
  EXPECT_EQ(JsonWrite(ordered.raw), R"({"y":3,"x":[{"k":3,"j":2}],"Y":4})");
}

// Objects with many members, where repeated keys are found through an index rather than a scan:
// every member in the order of its first place, the last value of each.
TEST(JsonDecodeTest, ObjectsWithManyMembers) {
  constexpr int kKeys = 20000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i)
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Every tenth key again, with a new value, then the record's own key among them.
  for (int i = 0; i < kKeys; i += 10) text += "\"k" + std::to_string(i) + "\":-1,";
  // k5 is not among the repeated tenth keys, so this is its only repeat, and its new value must
  // land at position 5. The two spellings of zk_uri are distinct keys and stay separate members.
  text += R"("ZK_URI":"upper","k5":"five","zk_uri":"lower"})";
  auto parsed = JsonParse(text);
  ASSERT_TRUE(parsed) << parsed.error()->Error();
  // The 2,000 repeats and the second k5 add no members; only ZK_URI and zk_uri do.
  ASSERT_EQ(parsed->size(), static_cast<std::size_t>(kKeys + 2));
  int i = 0;
  for (auto it = parsed->begin(); it != parsed->end(); ++it, ++i) {
    if (i < kKeys) {
      // ASSERT rather than EXPECT, since one misplaced key would shift those after it and flood
      // the output with thousands of failures.
      ASSERT_EQ(it.key(), "k" + std::to_string(i));
      if (i == 5) {
        EXPECT_EQ(*it, "five");
      } else {
        EXPECT_EQ(*it, i % 10 == 0 ? -1 : i) << it.key();
      }
    }
  }
  EXPECT_EQ(std::next(parsed->begin(), kKeys).key(), "ZK_URI");
  EXPECT_EQ(std::next(parsed->begin(), kKeys + 1).key(), "zk_uri");

  Config cfg;
  ASSERT_EQ(JsonDecode(text, cfg), nullptr);
  // Both spellings reach the same field, and the later member wins; the k members name no field
  // and are ignored.
  EXPECT_EQ(cfg.zk_uri, "lower");
  std::map<std::string, int> m;
  EXPECT_NE(JsonDecode(text, m), nullptr);  // "five" and "upper" are not numbers
  // An element of the wrong type still gets its entry, holding the default 0, so the three bad
  // strings do not reduce the count.
  EXPECT_EQ(m.size(), static_cast<std::size_t>(kKeys + 2));
  EXPECT_EQ(m["k10"], -1);
  EXPECT_EQ(m["k11"], 11);
}

TEST(JsonDecodeTest, Errors) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Syntax errors come from the parser before any field is read; type errors carry the path built
  // from the keys in the text. List elements add nothing to that path, so a bad element of names
  // is reported as ".names" with the element type string. Outside a record the wording changes to
  // "Go value". The 20,000 open brackets pass the depth limit before the text runs out, so the
  // depth error comes first.
  const std::vector<Case> cases = {
      {"", "EOF"},
      {" \n\t", "EOF"},
      {R"({"zk_uri":"a")", "unexpected EOF"},
      {R"({"zk_uri":"a)", "unexpected EOF"},
      {"nul", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"{\"a\":\"b\nc\"}", "invalid character '\\n' in string literal"},
      {R"({"zk_uri":5})",
       "json: cannot unmarshal number into Go struct field .zk_uri of type string"},
      {R"({"Secure":"yes"})",
       "json: cannot unmarshal string into Go struct field .Secure of type bool"},
      {R"({"small":256})",
       "json: cannot unmarshal number 256 into Go struct field .small of type uint8"},
      {R"({"big":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field .big of type int64"},
      {R"({"names":"a"})",
       "json: cannot unmarshal string into Go struct field .names of type []string"},
      {R"({"names":[1]})",
       "json: cannot unmarshal number into Go struct field .names of type string"},
      {R"({"inner":{"port":"9"}})",
       "json: cannot unmarshal string into Go struct field .inner.port of type int"},
      {R"({"inner":[]})",
       "json: cannot unmarshal array into Go struct field .inner of type struct"},
      {"[1]", "json: cannot unmarshal array into Go value of type struct"},
      {std::string(20000, '['), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    // Shortened because one of the texts is 20,000 characters long.
    SCOPED_TRACE(c.text.substr(0, 40));
    Config cfg;
    EXPECT_EQ(ErrorText(JsonDecode(c.text, cfg)), c.want);
  }
}

TEST(JsonDecodeTest, TypeErrorStillDecodesTheRest) {
  Config c;
  // Two members fail here, zk_uri and big, placed so that good members follow each of them; those
  // must still be stored.
  EXPECT_NE(JsonDecode(R"({"zk_uri":1,"note":"after","big":2.5,"secure":true})", c), nullptr);
  EXPECT_EQ(c.zk_uri, "keep");
  EXPECT_EQ(c.note, "after");
  EXPECT_TRUE(c.secure);
}

TEST(JsonDecodeTest, InvalidUtf8AndDeepRawValues) {
  Config c;
  ASSERT_EQ(JsonDecode("{\"zk_uri\":\"a\xFF\"}", c), nullptr);
  // The bytes EF BF BD are U+FFFD in UTF-8, put in place of the one invalid byte.
  EXPECT_EQ(c.zk_uri, "a\xEF\xBF\xBD");
  // 9,000 arrays plus the enclosing object make 9,001 levels, under the limit of 10,000 yet deep
  // enough to burden code that recurses once per level when copying or writing.
  const std::string deep = "{\"raw\":" + std::string(9000, '[') + std::string(9000, ']') + "}";
  ASSERT_EQ(JsonDecode(deep, c), nullptr);
  EXPECT_EQ(JsonWrite(c.raw).size(), 18000u);
}

TEST(JsonDecodeTest, PlainValues) {
  std::map<std::string, std::vector<int>> m;
  ASSERT_EQ(JsonDecode(R"({"a":[1,2],"b":null})", m), nullptr);
  EXPECT_EQ(m["a"], (std::vector<int>{1, 2}));
  nlohmann::json any;
  // The target itself is a raw value, so it takes whatever comes first; the second number is left
  // unread without an error.
  ASSERT_EQ(JsonDecode("12 34", any), nullptr);
  EXPECT_EQ(any, 12);
  int n = 7;
  EXPECT_EQ(ErrorText(JsonDecode("\"x\"", n)),
            "json: cannot unmarshal string into Go value of type int");
  // A failed read does not assign, so the caller's earlier value stays.
  EXPECT_EQ(n, 7);
}

// The whole-text form differs from the stream decoder only at the ends of the value.
TEST(JsonUnmarshalTest, WholeText) {
  struct Case {
    std::string text;
    std::string want;  // "" for success
  };
  // The case with 5 followed by x shows the order of checks: the whole text must parse before any
  // field is read, so the trailing character is reported and not the wrong type. The brace inside
  // "a}" belongs to the string and does not close the object. The lone byte EF is reported as the
  // character with that code.
  const std::vector<Case> cases = {
      {R"({"zk_uri":"a"})", ""},
      {" \r\n\t{\"zk_uri\":\"a\"} \n", ""},
      {R"({"zk_uri":"a}"} )", ""},
      {"", "unexpected end of JSON input"},
      {" \n", "unexpected end of JSON input"},
      {R"({"zk_uri":"a")", "unexpected end of JSON input"},
      {"nul", "unexpected end of JSON input"},
      {R"({"zk_uri":"a"}x)", "invalid character 'x' after top-level value"},
      {R"({"zk_uri":"a"} {})", "invalid character '{' after top-level value"},
      {R"({"zk_uri":"a"}})", "invalid character '}' after top-level value"},
      {"{} \xEF", "invalid character '\u00ef' after top-level value"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {R"({"zk_uri":5} x)", "invalid character 'x' after top-level value"},
      {R"({"zk_uri":5})",
       "json: cannot unmarshal number into Go struct field .zk_uri of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Config cfg;
    Err err = JsonUnmarshal(c.text, cfg);
    EXPECT_EQ(err ? err->Error() : "", c.want);
  }
  Config cfg;
  // Case folding and unknown keys behave as in JsonDecode, since both hand the parsed value to the
  // same reading code.
  ASSERT_EQ(JsonUnmarshal(R"({"ZK_URI":"zk:1","unknown":[1]})", cfg), nullptr);
  EXPECT_EQ(cfg.zk_uri, "zk:1");
}

// Where a bare value ends: a literal or number followed directly by more text.
TEST(JsonUnmarshalTest, BareValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"true", ""},
      {"truee", "invalid character 'e' after top-level value"},
      {"null,", "invalid character ',' after top-level value"},
      {"false ", ""},
      {"0", ""},
      {"01", "invalid character '1' after top-level value"},
      {"-1.5e+3", ""},
      {"-1.5e+3e", "invalid character 'e' after top-level value"},
      {"12 34", "invalid character '3' after top-level value"},
      {R"("a\"b" )", ""},
      {R"("a\\"b")", "invalid character 'b' after top-level value"},
      {"[[],{}]]", "invalid character ']' after top-level value"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // Calls the parser directly, with no target type, so the errors here can only be about syntax.
    auto parsed = JsonParseWhole(text);
    EXPECT_EQ(parsed ? "" : parsed.error()->Error(), want);
  }
}

}  // namespace
}  // namespace platform
