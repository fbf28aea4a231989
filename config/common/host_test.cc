/*
 * Checks the path and address functions on fixed values, without touching the host's interfaces,
 * mounts or scripts. Addresses are written as text and turned into the 16-byte form by a helper,
 * then passed to the function under test.
 */
#include "config/common/host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "shared/platform/json/json.h"

namespace {

// IPv6 is tried first; dotted text fails there and is stored in the mapped form. Text that is
// neither fails the test but still returns an array.
std::array<std::uint8_t, 16> Addr(const std::string& text) {
  std::array<std::uint8_t, 16> ip{};
  if (::inet_pton(AF_INET6, text.c_str(), ip.data()) == 1) return ip;
  ip[10] = ip[11] = 0xff;
  EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), ip.data() + 12), 1) << text;
  return ip;
}

TEST(NormalisePrefixPath, DropsOneFinalSlashExceptFromTheRoot) {
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/pp/", "/srv/pp"},
      {"/srv/pp", "/srv/pp"},
      {"/srv/pp//", "/srv/pp/"},
      {"/", "/"},
      {"//", "/"},
      {"", ""},
      {"pp/", "pp"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(common::NormalisePrefixPath(in), want) << in;
}

TEST(IPText, WritesAddressesTheUsualWay) {
  const std::pair<std::string, std::string> cases[] = {
      {"192.0.2.5", "192.0.2.5"},
      {"::ffff:198.51.100.7", "198.51.100.7"},
      {"::1", "::1"},
      {"::", "::"},
      {"fe80::fc:ff:fe00:1", "fe80::fc:ff:fe00:1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two longest runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:DB8::A", "2001:db8::a"},
      {"::1.2.3.4", "::102:304"},  // not IPv4-mapped: hexadecimal
      {"1::", "1::"},
  };
  // Parsing removes the spelling of the input, so the result depends on the bytes alone:
  // upper-case digits come back in lower case.
  for (const auto& [in, want] : cases) EXPECT_EQ(common::IPText(Addr(in)), want) << in;
}

TEST(InterfaceAddresses, LocalIPv4IsTheLastUsableOneOfEth0) {
  using common::InterfaceAddr;
  // Each entry after the third breaks one condition: another interface, loopback, no prefix, IPv6,
  // or a name that merely begins like eth0. Of the two usable ones, the later wins.
  std::vector<InterfaceAddr> addrs = {
      {"lo", Addr("127.0.0.1"), true},      {"eth0", Addr("192.0.2.5"), true},
      {"eth0", Addr("198.51.100.7"), true}, {"eth1", Addr("203.0.113.1"), true},
      {"eth0", Addr("127.0.0.9"), true},    {"eth0", Addr("203.0.113.9"), false},
      {"eth0", Addr("2001:db8::5"), true},  {"eth00", Addr("203.0.113.2"), true},
  };
  EXPECT_EQ(common::LocalIPv4(addrs), "198.51.100.7");
  // Leaves lo, eth1 and the IPv6 address of eth0, none of which qualifies.
  EXPECT_EQ(common::LocalIPv4({addrs[0], addrs[3], addrs[6]}), "");
}

TEST(InterfaceAddresses, HostIPsLeaveOutTextsBeginningWith127) {
  using common::InterfaceAddr;
  std::vector<InterfaceAddr> addrs = {
      {"lo", Addr("127.0.0.1"), true}, {"eth0", Addr("192.0.2.5"), true},
      {"lo", Addr("::1"), true},       {"eth0", Addr("fe80::5"), true},
      {"eth0", Addr("127::1"), true},  {"eth0", Addr("::ffff:127.1.1.1"), true},
  };
  EXPECT_EQ(platform::JsonEncode(common::HostIPs(addrs)),
            R"([{"device":"0","ipaddress":"192.0.2.5"},{"device":"0","ipaddress":"::1"},)"
            R"({"device":"0","ipaddress":"fe80::5"}])");
  // Both addresses are dropped, and the encoder writes an empty vector as null, not as an empty
  // array.
  EXPECT_EQ(platform::JsonEncode(common::HostIPs({addrs[0], addrs[4]})), "null");
}

}  // namespace
