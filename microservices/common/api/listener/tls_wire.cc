/*
 * Runs OpenSSL over memory buffers instead of a socket. ReceiveIntoWire moves bytes from the
 * socket into the Wire, where OpenSSL takes them through WireRead; what OpenSSL emits through
 * WireWrite collects there until SendFromWire sends it. The caller therefore has to pump both
 * directions around its SSL calls.
 */
#include "microservices/common/api/listener/tls_wire.h"

#include <linux/sockios.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rest {
namespace {

int WireWrite(BIO* b, const char* data, int len) {
  auto* w = static_cast<Wire*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  // Accepts everything at once, so OpenSSL never waits on writing here; the buffer grows until
  // SendFromWire drains it.
  w->out.append(data, static_cast<std::size_t>(len));
  return len;
}

int WireRead(BIO* b, char* data, int len) {
  auto* w = static_cast<Wire*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  std::size_t have = w->in.size() - w->in_off;
  if (have == 0) {
    // Zero means end of stream, while -1 with the retry flag makes OpenSSL report that it wants
    // more input.
    if (w->eof) return 0;
    BIO_set_retry_read(b);
    return -1;
  }
  std::size_t n = std::min(have, static_cast<std::size_t>(len));
  std::memcpy(data, w->in.data() + w->in_off, n);
  w->in_off += n;
  if (w->in_off == w->in.size()) {
    w->in.clear();
    w->in_off = 0;
  }
  return static_cast<int>(n);
}

long WireCtrl(BIO* b, int cmd, long, void*) {
  auto* w = static_cast<Wire*>(BIO_get_data(b));
  switch (cmd) {
    // Success is reported though the bytes may still be unsent, because a handshake does not
    // advance past a failed flush.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(w->in.size() - w->in_off);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(w->out.size());
    case BIO_CTRL_EOF:
      return w->eof && w->in.size() == w->in_off ? 1 : 0;
    default:
      return 0;
  }
}

BIO_METHOD* WireMethod() {
  // Built once, on first use, and shared by all wire BIOs.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "connection wire");
    BIO_meth_set_write(m, WireWrite);
    BIO_meth_set_read(m, WireRead);
    BIO_meth_set_ctrl(m, WireCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

}  // namespace

platform::BioPtr NewWireBio(Wire* wire) {
  platform::BioPtr bio(BIO_new(WireMethod()));
  // The BIO keeps a bare pointer and does not own it, so the Wire must outlive the BIO.
  if (bio) BIO_set_data(bio.get(), wire);
  return bio;
}

// Returns true when the wire changed, by new bytes or by eof, and false when nothing can be read
// yet. Hard errors also set eof, so bytes already buffered are still delivered first. A size of 0
// would make recv return 0 and look like eof.
bool ReceiveIntoWire(Wire& wire, int fd, char* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n > 0) {
      wire.in.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      wire.eof = true;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    wire.eof = true;
    return true;
  }
}

Sent SendFromWire(Wire& wire, int fd) {
  while (!wire.out.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE. After a partial
    // send, say 600 of 1000 bytes, the other 400 stay queued.
    ssize_t n = ::send(fd, wire.out.data(), wire.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      wire.out.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::kWaiting;
    return Sent::kFailed;
  }
  // Unlike clear(), the swap releases the buffer's capacity.
  std::string().swap(wire.out);
  return Sent::kAll;
}

std::uint64_t TakenByPeer(int fd, std::uint64_t sent) {
  int held = 0;  // sent but not acknowledged, or not sent yet
  if (::ioctl(fd, SIOCOUTQ, &held) != 0 || held < 0) return 0;
  const auto h = static_cast<std::uint64_t>(held);
  // With 1000 bytes sent and 300 still held, the result is 700.
  return sent > h ? sent - h : 0;
}

std::string HandshakeErrorText() {
  // Takes the oldest queued error, then empties the queue so that stale entries cannot confuse
  // later SSL calls.
  unsigned long e = ERR_peek_error();
  ERR_clear_error();
  if (e == 0) return "unexpected end of stream";
  std::string text;
  if (const char* reason = ERR_reason_error_string(e)) {
    text = reason;
  } else {
    text = "error " + std::to_string(ERR_GET_REASON(e));
  }
  if (const char* lib = ERR_lib_error_string(e)) text += std::string(" (") + lib + ")";
  return text;
}

bool ClientCertVerified(SSL* ssl) {
  // The verify result is also X509_V_OK when the peer sent no certificate, hence the separate
  // presence test.
  return SSL_get0_peer_certificate(ssl) != nullptr && SSL_get_verify_result(ssl) == X509_V_OK;
}

}  // namespace rest
