#pragma once

// The listener's addresses as texts: the configured listen address taken apart, and a peer's
// socket address written as requests carry it.

#include <sys/socket.h>

#include <string>

#include "shared/platform/text/error.h"

namespace rest {

struct ListenAddr {
  std::string host;  // empty: every interface; an IPv6 literal without its brackets
  int port = 0;
};

// ":port", "host:port" or "[v6]:port"; the port is a number up to 65535 or a service name of
// the services database. Fails with the listener's "listen tcp <addr>: ..." texts.
platform::Result<ListenAddr> ParseListenAddr(const std::string& addr);

// "ip:port" for IPv4 and IPv4-mapped IPv6 peers, "[ip]:port" for other IPv6 ones: the form of
// Request::remote_addr.
std::string PeerAddrText(const sockaddr_storage& ss);

}  // namespace rest
