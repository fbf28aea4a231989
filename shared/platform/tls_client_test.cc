/*
 * Fixes how "host:port" text is split, with the exact error for each malformed address, and how a
 * failed TCP dial is reported.
 */
#include "shared/platform/tls_client.h"

#include <gtest/gtest.h>

namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: an error containing `err`
    const char* port;
    const char* err;
  };
  // An empty host or an empty port is accepted as long as the colon is there, and the brackets
  // around an IPv6 host are removed.
  const Case cases[] = {
      {"127.0.0.1:2281", "127.0.0.1", "2281", ""},
      {"localhost:1", "localhost", "1", ""},
      {"[::1]:2281", "::1", "2281", ""},
      {":2281", "", "2281", ""},
      {"host:", "host", "", ""},
      {"127.0.0.1", nullptr, nullptr, "missing port in address"},
      {"", nullptr, nullptr, "missing port in address"},
      {"::1:2281", nullptr, nullptr, "too many colons in address"},
      {"[::1:2281", nullptr, nullptr, "missing ']' in address"},
      {"[::1]2281", nullptr, nullptr, "missing port in address"},
      {"a]b:1", nullptr, nullptr, "unexpected '[' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = platform::SplitHostPort(c.in);
    // A null host marks a row that must fail; an empty string could not, since ":2281" really
    // yields an empty host.
    if (c.host) {
      ASSERT_TRUE(r) << platform::ErrorText(r.error());
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(platform::ErrorText(r.error()), std::string("address ") + c.in + ": " + c.err);
    }
  }
}

TEST(TcpDial, RefusedAndMissingHostAreErrors) {
  // Relies on nothing listening on port 1 of the loopback address, so that the connection is
  // refused at once.
  auto refused = platform::TcpDial("127.0.0.1", "1", std::chrono::seconds(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(platform::ErrorText(refused.error()), "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_FALSE(platform::TcpDial("", "1", std::chrono::seconds(1)));
}

}  // namespace
