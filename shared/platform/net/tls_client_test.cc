#include "shared/platform/net/tls_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/fixtures/silent_port.h"

namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: an error containing `err`
    const char* port;
    const char* err;
  };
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
  auto refused = platform::TcpDial("127.0.0.1", "1", std::chrono::seconds(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(platform::ErrorText(refused.error()),
            "dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_FALSE(platform::TcpDial("", "1", std::chrono::seconds(1)));
}

// A port the resolver would wrap (P + 65536 is P to it) or take as the default is refused before
// anything is dialled; the listener on P sees only the control dial.
TEST(TcpDial, PortsOutOfRangeDialNothing) {
  const qeltest::SilentPort listener;
  ASSERT_NE(listener.Port(), 0);
  const unsigned port = listener.Port();
  auto pending = [&] {
    pollfd p{listener.Fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  for (const std::string& bad :
       {std::to_string(port + 65536), std::string("0"), std::string("18446744073709551616"),
        std::string("-1"), std::string("http")}) {
    auto r = platform::TcpDial("127.0.0.1", bad, std::chrono::seconds(2));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(platform::ErrorText(r.error()), "dial tcp 127.0.0.1:" + bad + ": invalid port");
  }
  EXPECT_FALSE(pending());
  auto ok = platform::TcpDial("127.0.0.1", std::to_string(port), std::chrono::seconds(2));
  ASSERT_TRUE(ok) << platform::ErrorText(ok.error());
  ok->Reset();
  EXPECT_TRUE(pending());
}

// A read of a silent peer ends with the time-out error at its deadline, never before it, also
// when less than a millisecond is left; data that arrives in time is read.
TEST(FdStream, ReadWaitsForItsWholeDeadline) {
  using namespace std::chrono_literals;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  platform::FdStream stream{platform::UniqueFd(sv[0])};
  char buf[8];
  for (auto wait : {0us, 300us, 999us, 1500us, 20000us}) {
    SCOPED_TRACE(wait.count());
    const platform::Deadline deadline = platform::Clock::now() + wait;
    auto r = stream.Read(buf, sizeof buf, deadline);
    ASSERT_FALSE(r);
    EXPECT_TRUE(platform::IsTimeout(r.error()));
    EXPECT_GE(platform::Clock::now(), deadline);
  }
  ASSERT_EQ(::write(sv[1], "x", 1), 1);
  auto r = stream.Read(buf, sizeof buf, platform::Clock::now() + 300us);
  ASSERT_TRUE(r) << platform::ErrorText(r.error());
  EXPECT_EQ(*r, 1u);
  ::close(sv[1]);
}

}  // namespace
