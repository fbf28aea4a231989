#include "microservices/common/api/rest/form.h"

#include <gtest/gtest.h>

namespace rest {
namespace {

// Every argument the form read would take as the token leaves the logged URL, however it is
// spelt; every other argument stays exactly as sent.
TEST(StripAccessTokenTest, LoggedURLs) {
  const std::pair<const char*, const char*> cases[] = {
      {"/p", "/p"},
      {"/p?", "/p?"},
      {"/p?access_token=abc", "/p"},
      {"/p?access_token", "/p"},
      {"/p?a=1&access_token=abc&b=%41", "/p?a=1&b=%41"},
      {"/p?access_token=x&access_token=y", "/p"},
      {"/p?access%5Ftoken=abc&x=1", "/p?x=1"},
      {"/p?%61ccess_token=abc", "/p"},
      // ";" ends an argument as "&" does; the separators of the arguments kept stay.
      {"/p?access_token=a;b=c", "/p?b=c"},
      {"/p?a=1;access_token=abc", "/p?a=1"},
      {"/p?a=1;access_token=abc&b=2;c=3", "/p?a=1&b=2;c=3"},
      {"/p?a=1;access%5Ftoken=abc;access_token", "/p?a=1"},
      {"/p?a=1;b;;access_token=x", "/p?a=1;b;"},
      {"/p?access+token=1", "/p?access+token=1"},
      {"/p?access_token%zz=1", "/p?access_token%zz=1"},
      {"/p?Access_Token=1", "/p?Access_Token=1"},
      {"https://h:1/p?access_token=x&y", "https://h:1/p?y"},
  };
  for (const auto& [url, logged] : cases) EXPECT_EQ(StripAccessToken(url), logged) << url;
}

}  // namespace
}  // namespace rest
