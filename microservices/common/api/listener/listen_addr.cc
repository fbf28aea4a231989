/*
 * Splits a configured TCP listen address into host and port number, and in the other direction
 * writes a connected peer's socket address as text. Neither function keeps state; bad
 * configuration comes back as a failed Result that quotes the whole address.
 */
#include "microservices/common/api/listener/listen_addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace rest {

platform::Result<ListenAddr> ParseListenAddr(const std::string& addr) {
  // The last colon is the separator, so "[::1]:80" splits into "[::1]" and "80" although the host
  // holds colons itself.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return platform::Fail(platform::NewError("listen tcp " + addr + ": missing port in address"));
  }
  ListenAddr out;
  out.host = addr.substr(0, colon);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  std::string port = addr.substr(colon + 1);
  bool numeric = !port.empty() && std::all_of(port.begin(), port.end(), ::isdigit);
  if (numeric) {
    // The length is tested first, so stoi sees at most five digits and cannot overflow. "65536"
    // fails the range test, and "000080" fails for its six digits.
    if (port.size() > 5 || std::stoi(port) > 65535) {
      return platform::Fail(
          platform::NewError("listen tcp " + addr + ": address " + port + ": invalid port"));
    }
    out.port = std::stoi(port);
    return out;
  }
  struct servent se {};
  struct servent* found = nullptr;
  char buf[1024];
  if (port.empty() || ::getservbyname_r(port.c_str(), "tcp", &se, buf, sizeof buf, &found) != 0 ||
      !found) {
    return platform::Fail(
        platform::NewError("listen tcp " + addr + ": lookup tcp/" + port + ": unknown port"));
  }
  // The services lookup gives the port in network byte order; without ntohs a little-endian
  // machine would read 80 as 20480.
  out.port = ntohs(static_cast<uint16_t>(found->s_port));
  return out;
}

std::string PeerAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  port = ntohs(a->sin6_port);
  // An IPv4 peer on a dual-stack socket arrives as a mapped IPv6 address whose last four of
  // sixteen bytes are the IPv4 one.
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    ::inet_ntop(AF_INET, reinterpret_cast<const char*>(&a->sin6_addr) + 12, host, sizeof host);
    return std::string(host) + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

}  // namespace rest
