#pragma once

// One connection of the listener, from the TLS handshake to the close: its requests one after
// another, each a chain of operations on its loop under one deadline timer.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "microservices/common/api/listener/http.h"
#include "microservices/common/api/listener/loops.h"
#include "shared/platform/net/ossl.h"
#include "shared/platform/os/fd.h"

namespace rest {

// What every connection of a server shares, fixed before the first is accepted. A missing
// time-out means none.
struct ConnParams {
  Handler handler;
  // The slot each request's handler needs (unset: any slot); a request that waits for one
  // holds no thread, and is dropped without running when its client goes away meanwhile.
  std::function<SlotKind(const Request&)> slot_kind;
  // The work a request waits for before its handler runs (see ServerConfig::await).
  std::function<AwaitStart(Request&)> await;
  HandlerSlots* slots = nullptr;
  // How long a request may wait for a slot before it is refused.
  std::chrono::nanoseconds max_slot_wait{0};
  // Header fields, each "Name: value\r\n", that the listener's own replies carry.
  std::string own_reply_fields;
  std::size_t max_header_bytes = 0;
  std::size_t max_body_bytes = 0;
  std::optional<std::chrono::nanoseconds> handshake_timeout, header_timeout, idle_timeout,
      read_timeout, write_timeout;
  // How long a reply may wait for its client to take a byte before the connection ends.
  std::optional<std::chrono::nanoseconds> reply_stall_timeout;
  // How long a refused request's reply may take to go out.
  std::chrono::nanoseconds refusal_timeout{0};
};

// Serves the accepted socket fd, of the address family given, on the loop (call on the loop's
// thread), with ssl made for it. On failure fd is closed and the reason returned.
std::optional<std::string> StartConnection(const ConnParams& params, Loop& loop,
                                           platform::UniqueFd fd, int family, platform::SslPtr ssl,
                                           std::string remote);

}  // namespace rest
