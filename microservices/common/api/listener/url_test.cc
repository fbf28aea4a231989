/*
 * Checks URL parsing, URL text and path cleaning through the public functions, mostly with tables
 * of inputs and expected results. The parsing table also runs EscapedPath on each result, so it
 * covers the way from the sent text to fields and back.
 */
#include "microservices/common/api/listener/url.h"

#include <gtest/gtest.h>

namespace rest {
namespace {

// An empty raw_path expects that the canonical escaping of path stands for what the client sent.
struct TargetCase {
  std::string target;
  std::string path, raw_path, raw_query, host;
  bool force_query;
  std::string escaped;
};

// "/a'b" and "/a\"b" both keep raw_path, but only the first gets it back from EscapedPath: a bare
// double quote is not a valid escaping and becomes "%22".
TEST(ParseRequestURITest, Targets) {
  const TargetCase cases[] = {
      {"/api/v1/config/ips", "/api/v1/config/ips", "", "", "", false, "/api/v1/config/ips"},
      {"/a%20b?x=1&y", "/a b", "", "x=1&y", "", false, "/a%20b"},
      {"/api/v1/config/%69ps", "/api/v1/config/ips", "/api/v1/config/%69ps", "", "", false,
       "/api/v1/config/%69ps"},
      {"/a%2Fb", "/a/b", "/a%2Fb", "", "", false, "/a%2Fb"},
      {"/x?", "/x", "", "", "", true, "/x"},
      {"/x??", "/x", "", "?", "", false, "/x"},
      {"https://h:1/p?q", "/p", "", "q", "h:1", false, "/p"},
      {"/%00", std::string("/\0", 2), "", "", "", false, "/%00"},
      // Bytes that the path's escaping would change keep the text as it came.
      {"/a'b", "/a'b", "/a'b", "", "", false, "/a'b"},
      {"/a\"b", "/a\"b", "/a\"b", "", "", false, "/a%22b"},
      {"*", "*", "", "", "", false, "*"},
  };
  for (const TargetCase& c : cases) {
    auto u = ParseRequestURI(c.target);
    ASSERT_TRUE(u) << c.target;
    EXPECT_EQ(u->path, c.path) << c.target;
    EXPECT_EQ(u->raw_path, c.raw_path) << c.target;
    EXPECT_EQ(u->raw_query, c.raw_query) << c.target;
    EXPECT_EQ(u->host, c.host) << c.target;
    EXPECT_EQ(u->force_query, c.force_query) << c.target;
    EXPECT_EQ(u->EscapedPath(), c.escaped) << c.target;
  }
}

TEST(ParseRequestURITest, Refused) {
  // Covers bad and cut-off escapes, a relative path, an empty target, a control byte and a scheme
  // that starts with a digit.
  for (const char* target : {"/%zz", "/%4", "/a%", "x/y", "", "/a\x01", "1http://h/"}) {
    EXPECT_FALSE(ParseRequestURI(target)) << target;
  }
  EXPECT_EQ(platform::ErrorText(ParseRequestURI("/%zz").error()), "invalid URL escape \"%zz\"");
}

TEST(URLTest, StringKeepsQueryAndEscapes) {
  URL u;
  u.path = "/a b/é";
  u.raw_query = "q=1";
  EXPECT_EQ(u.String(), "/a%20b/%C3%A9?q=1");
  u.raw_query.clear();
  // With the query cleared, force_query alone must still produce the final "?".
  u.force_query = true;
  u.scheme = "https";
  u.host = "h";
  EXPECT_EQ(u.String(), "https://h/a%20b/%C3%A9?");
}

// "..b", ".a" and "b." are ordinary names: only elements that are exactly "." or ".." are special.
TEST(CleanSlashPathTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},      {"//a//b/", "/a/b"},      {"/a/./b/.", "/a/b"},
      {"/../a", "/a"}, {"/a/b/../../..", "/"},   {"a/../..", ".."},
      {"", "."},       {"/a/..b/c", "/a/..b/c"}, {"/.a/b.", "/.a/b."},
      {"/a/", "/a"},   {"/a/.", "/a"},           {"/a/..", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanSlashPath(in), out) << in;
}

}  // namespace
}  // namespace rest
