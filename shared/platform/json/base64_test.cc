/*
 * Checks the decoder against a table of texts with their bytes or exact error, the encoder by
 * round trips, and Bytes as a field of a JSON record. A last test covers the UUID form, first with
 * a freshly made one and then with near misses. The error texts are compared whole, so a change in
 * wording or in the byte position fails here.
 */
#include "shared/platform/json/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/platform/json/json.h"
#include "shared/platform/text/uuid.h"

namespace platform {
namespace {

// Each row as the decoder must answer it: the bytes, or the byte that the error names.
TEST(Base64, DecodeAsGo) {
  struct Row {
    std::string in;
    std::string out;  // when err is empty
    std::string err;
  };
  const std::vector<Row> rows = {
      {"", "", ""},
      {"YQ==", "a", ""},
      {"YWI=", "ab", ""},
      {"YWJj", "abc", ""},
      {"YWJj\r\nZA==\n", "abcd", ""},
      {"YR==", "a", ""},  // non-zero pad bits are accepted
      {"+/+/", "\xfb\xff\xbf", ""},
      {"YQ", "", "illegal base64 data at input byte 0"},
      {"YWJjZA", "", "illegal base64 data at input byte 4"},
      {"YQ=", "", "illegal base64 data at input byte 3"},
      {"YQ==YQ==", "", "illegal base64 data at input byte 4"},
      {"YW!j", "", "illegal base64 data at input byte 2"},
      {"YW j", "", "illegal base64 data at input byte 2"},
      {"-_-_", "", "illegal base64 data at input byte 0"},
      {"Y===", "", "illegal base64 data at input byte 1"},
      {"YQ=x", "", "illegal base64 data at input byte 2"},
      {"YWJj=", "", "illegal base64 data at input byte 4"},
  };
  for (const Row& row : rows) {
    auto got = Base64Decode(row.in);
    if (row.err.empty()) {
      // ASSERT ends the test at the first wrong row, since *got may be read only when a value is
      // there; EXPECT lets later rows run.
      ASSERT_TRUE(got) << row.in << ": " << ErrorText(got.error());
      EXPECT_EQ(*got, row.out) << row.in;
    } else {
      ASSERT_FALSE(got) << row.in;
      EXPECT_EQ(ErrorText(got.error()), row.err) << row.in;
    }
  }
}

TEST(Base64, EncodeRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // The sizes reach every remainder of division by three, so no padding, one "=" and two are all
  // tried. The two large ones bring in bytes above 0x7f.
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 255, 256}) {
    const std::string data = all.substr(0, n);
    auto back = Base64Decode(Base64Encode(data));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, data) << n;
  }
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode(std::string("\xfb\xff\xbf")), "+/+/");
}

// The plain field after the Bytes one shows whether reading goes on once the first has failed.
struct WithBytes {
  Bytes key;
  bool flag = false;
  template <class V>
  void Fields(V& v) {
    v("key", key);
    v("flag", flag);
  }
};

TEST(Base64, JsonField) {
  EXPECT_EQ(JsonEncode(WithBytes{{"ab"}, true}), R"({"key":"YWI=","flag":true})");

  WithBytes r;
  // "KEY" finds the field "key" because the record reader falls back to a match that ignores case.
  ASSERT_EQ(JsonDecode(R"({"KEY":"YWJj","flag":true})", r), nullptr);
  EXPECT_EQ(r.key.data, "abc");
  // r still holds "abc" from the step before, so this shows that null clears the bytes.
  ASSERT_EQ(JsonDecode(R"({"key":null})", r), nullptr);
  EXPECT_EQ(r.key.data, "");

  // A bad value is the first error; the other fields are still read.
  WithBytes bad;
  EXPECT_EQ(ErrorText(JsonDecode(R"({"key":"YQ","flag":true})", bad)),
            "illegal base64 data at input byte 0");
  EXPECT_TRUE(bad.flag);
  EXPECT_EQ(ErrorText(JsonDecode(R"({"key":12})", bad)),
            "json: cannot unmarshal number into Go value of type []uint8");
}

TEST(Uuid, CanonicalForm) {
  auto fresh = NewRandomUUID();
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(IsCanonicalUUID(*fresh));
  EXPECT_TRUE(IsCanonicalUUID("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
  // Among the refused are upper case, absent dashes, one digit too few or too many, "_" for a
  // dash, and "g" as a digit.
  for (const std::string bad :
       {"", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f00",
        "0f1e2d3c-4b5a-6978-8796_a5b4c3d2e1f0", "../../../../../../../../../../etc/x",
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1g0", "-type config -uuid x -zk_uri 1.2.3.4"}) {
    EXPECT_FALSE(IsCanonicalUUID(bad)) << bad;
  }
}

}  // namespace
}  // namespace platform
