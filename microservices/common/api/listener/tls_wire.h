#pragma once

// TLS over a connection's own buffers: OpenSSL reads the bytes that the connection received
// and leaves the bytes it sends in the connection's wire, so that the socket is read and
// written only by the event loop and an idle connection holds no buffer.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/platform/net/ossl.h"

namespace rest {

struct Wire {
  std::string in;          // received, not yet taken by OpenSSL
  std::size_t in_off = 0;  // bytes of `in` already taken
  std::string out;         // to be sent
  bool eof = false;        // the peer will send no more
};

// A BIO over the wire, which must outlive it; empty when none can be made.
platform::BioPtr NewWireBio(Wire* wire);

// Moves what the socket has received into the wire, reading through buf. True when bytes
// arrived or the peer closed (wire.eof), false when none are there yet.
bool ReceiveIntoWire(Wire& wire, int fd, char* buf, std::size_t size);

enum class Sent { kAll, kWaiting, kFailed };
// Sends what the wire holds as far as the socket takes it: all of it, or kWaiting until the
// socket is writable again, or kFailed.
Sent SendFromWire(Wire& wire, int fd);

// Of the sent bytes handed to the socket fd so far, those its peer has acknowledged: what the
// socket no longer holds. The peer's end acknowledges what its application reads and what its
// receive buffer still has room for, so the figure stops while the client takes nothing.
std::uint64_t TakenByPeer(int fd, std::uint64_t sent);

// The text of the first OpenSSL error of the thread's queue, as handshake failures are logged;
// the queue is emptied.
std::string HandshakeErrorText();

// Whether the connection's client sent a certificate that verified (also on a resumed session,
// which keeps the verify result of its first handshake).
bool ClientCertVerified(SSL* ssl);

}  // namespace rest
