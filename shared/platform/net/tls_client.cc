/*
 * Opens TCP connections, runs the client side of TLS over them, and reads and writes both kinds of
 * stream under deadlines. DialTls chains TcpDial and TlsStream::Handshake under one deadline. The
 * I/O loops share a pattern: try the call without blocking, and if the socket is not ready, let
 * WaitFd wait and try again. Handshake configures trust anchors, client certificate and the
 * expected peer name before it connects. The reads and writes report an expired wait with the
 * TimeoutError value, which IsTimeout recognises by type.
 */
#include "shared/platform/net/tls_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "shared/platform/net/keypair.h"
#include "shared/platform/os/caller.h"
#include "shared/platform/os/os.h"
#include "shared/platform/text/strings.h"

namespace platform {
namespace {

// A type of its own, so that IsTimeout can tell a timeout from another error without comparing
// texts.
class TimeoutValue final : public ErrorValue {
 public:
  std::string Error() const override { return "i/o timeout"; }
};

int MillisUntil(Deadline deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, also below a millisecond: a wait never ends before its deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
  // Keeps the value within int for poll. The cap is about 11.5 days, and WaitFd goes round again
  // if the deadline is further off.
  if (ms.count() > 1'000'000'000) return 1'000'000'000;
  return static_cast<int>(ms.count());
}

// How often a wait that ends with its caller looks whether the caller has gone.
constexpr int kCallerCheckMillis = 1000;

// Waits for the socket to become ready; false when the deadline passed first, or the caller
// has gone while the thread's waits end with it (WaitsEndWithCaller).
bool WaitFd(int fd, short events, Deadline deadline) {
  const bool with_caller = WaitsEndWithCaller::Active();
  for (;;) {
    pollfd p{fd, events, 0};
    int ms = MillisUntil(deadline);
    // A passed deadline ends the wait without a poll, even if the socket has become ready.
    if (ms == 0) return false;
    if (with_caller) {
      // Checked before each slice of at most a second: with 2500 ms left the polls last up to
      // 1000, 1000 and 500 ms, so a caller that leaves is noticed within about a second.
      if (CallerGone()) return false;
      ms = std::min(ms, kCallerCheckMillis);
    }
    int r = ::poll(&p, 1, ms);
    // An error or hang-up also counts as ready; the caller's next socket call then reports it.
    if (r > 0) return true;
    if (r == 0) {
      // A zero result may be just the end of a slice or of the capped wait, so the clock decides.
      if (Clock::now() >= deadline) return false;
      continue;
    }
    if (errno != EINTR) return true;  // let the following call report the error
  }
}

void IgnoreSigpipe() {
  // A peer that closes while we write must give an error, not end the process.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Takes the oldest queued error as the text and drops the rest, so that they do not colour the
// next call. The reason string can be null, and then the bare error number is used.
std::string OpenSslText() {
  unsigned long e = ERR_get_error();
  std::string text;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    text = reason ? reason : "error:" + std::to_string(e);
  }
  ERR_clear_error();
  return text.empty() ? "unknown error" : text;
}

// The host must be bare: "::1" is an address here, "[::1]" is not. The buffer has the size of an
// IPv6 address and so holds an IPv4 one too.
bool IsIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

Err CheckReadable(const std::string& path) {
  // c_str() would end at the NUL, so a path of "a", NUL, "b" would open the file "a" instead.
  if (path.find('\0') != std::string::npos) return NewError(OsErrorText("open", path, EINVAL));
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return NewError(OsErrorText("open", path, errno));
  std::fclose(f);
  return nullptr;
}

Err UseClientCertificate(SSL_CTX* ctx, const std::string& cert_file, const std::string& key_file) {
  // Read here with the bound of files named from outside, and handed to OpenSSL as text: the
  // library never opens the paths itself.
  auto cert = ReadNamedFile(cert_file);
  if (!cert) return cert.error();
  auto key_text = ReadNamedFile(key_file);
  if (!key_text) return key_text.error();
  // The first certificate, then the chain behind it, as a chain file is read.
  BioPtr cert_in = MemBio(*cert);
  // With a null callback OpenSSL takes the last argument as the passphrase; passing one keeps an
  // encrypted block from prompting on the terminal. The same holds for the two reads below.
  X509Ptr leaf(PEM_read_bio_X509_AUX(cert_in.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    ERR_clear_error();
    return NewError("tls: failed to find any PEM data in certificate input");
  }
  // Chain certificates already in the context would otherwise be sent along with the new leaf.
  SSL_CTX_clear_chain_certs(ctx);
  while (X509* link = PEM_read_bio_X509(cert_in.get(), nullptr, nullptr, const_cast<char*>(""))) {
    // On success the context owns link; it is freed here only when it was not taken.
    if (SSL_CTX_add0_chain_cert(ctx, link) != 1) X509_free(link);
  }
  // The loop ends through a failed read, which leaves an error in the queue even for a good file.
  ERR_clear_error();
  // Read apart from the context, which would refuse a key of another certificate as unreadable.
  BioPtr key_in = MemBio(*key_text);
  PkeyPtr key(PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!key) {
    ERR_clear_error();
    return NewError("tls: failed to find any PEM data in key input");
  }
  // The certificate is already set, so the key is checked against it here; this order is what
  // makes a mismatch show.
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return NewError("tls: private key does not match public key");
  }
  return nullptr;
}

Err UseTrustAnchors(SSL_CTX* ctx, const std::string& ca_file) {
  auto pem = ReadNamedFile(ca_file);
  if (!pem) return pem.error();
  // The store still belongs to the context and must not be freed here. One usable certificate is
  // enough; a file fails when it adds none.
  if (AddPemCertificates(*pem, SSL_CTX_get_cert_store(ctx)) == 0) {
    return NewError("tls: no certificates in CA file " + ca_file);
  }
  return nullptr;
}

Err TimeoutError() {
  // One shared value for all timeouts, created on first use; the language makes that
  // initialisation thread-safe.
  static const Err err = std::make_shared<TimeoutValue>();
  return err;
}

// A null err gives false, since dynamic_cast of a null pointer is null.
bool IsTimeout(const Err& err) { return dynamic_cast<const TimeoutValue*>(err.get()) != nullptr; }

// Splits "[::1]:443" into "::1" and "443", and "db:5432" into "db" and "5432". Neither half is
// validated: ":80" gives an empty host and "db:" an empty port, which TcpDial checks later.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](const char* why) {
    return Fail(NewError("address " + std::string(address) + ": " + why));
  };
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // The length is tested before the index, because "[::1]" ends at its bracket.
    if (close + 1 >= address.size() || address[close + 1] != ':')
      return fail("missing port in address");
    std::string_view host = address.substr(1, close - 1);
    std::string_view port = address.substr(close + 2);
    if (host.find('[') != std::string_view::npos ||
        port.find_first_of("[]") != std::string_view::npos)
      return fail("unexpected '[' in address");
    return std::pair{std::string(host), std::string(port)};
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  // The split is at the last colon, so an unbracketed "a:b:80" leaves "a:b" as host and is refused
  // as ambiguous.
  if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected '[' in address");
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

Result<UniqueFd> TcpDial(std::string_view host_in, std::string_view port_in,
                         std::chrono::milliseconds timeout) {
  IgnoreSigpipe();
  // Fixed before the lookup and shared by all addresses: with a timeout of 5 s, a lookup of 1 s
  // leaves 4 s for every connection attempt together.
  const Deadline deadline = Clock::now() + timeout;
  const std::string host(host_in), port(port_in);
  const std::string where =
      "dial tcp " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  if (host.empty()) return Fail(NewError(where + ": missing host"));
  // The resolver would take 119315 as port 53779.
  if (!ParsePort(port)) return Fail(NewError(where + ": invalid port"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) {
    return Fail(NewError(where + ": lookup " + host + ": " + ::gai_strerror(gai)));
  }
  std::string last = "no address";
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and WaitFd can apply the deadline. The socket
    // is handed on in this mode, and the handshake loop relies on it too.
    UniqueFd owned(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    const int fd = owned.get();
    if (!owned) {
      last = "socket: " + ErrnoText(errno);
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      if (!WaitFd(fd, POLLOUT, deadline)) {
        last = "i/o timeout";
        // The deadline is shared, so the remaining addresses would have no time left; a refused
        // connection goes on to the next one instead.
        break;
      }
      // Writable means only that the attempt has ended. SO_ERROR holds its outcome, which goes
      // into errno so that both ways of failing share the message below.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        errno = soerr;
        r = -1;
      } else {
        r = 0;
      }
    }
    if (r != 0) {
      last = "connect: " + ErrnoText(errno);
      continue;
    }
    // Turns off Nagle's algorithm, so small writes go out without waiting for earlier ones to be
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(list);
    return owned;
  }
  ::freeaddrinfo(list);
  // When several addresses fail, the text names the cause of the last one tried.
  return Fail(NewError(where + ": " + last));
}

FdStream::FdStream(UniqueFd fd) : fd_(std::move(fd)) { IgnoreSigpipe(); }

Result<size_t> FdStream::Read(char* buf, size_t n, Deadline deadline) {
  for (;;) {
    ssize_t r = ::recv(fd_.get(), buf, n, MSG_DONTWAIT);
    // Zero is the end of the stream when n is not zero. Data that has already arrived is returned
    // even after the deadline, because recv comes before the wait.
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(NewError("read: " + ErrnoText(errno)));
    if (!WaitFd(fd_.get(), POLLIN, deadline)) return Fail(TimeoutError());
  }
}

Err FdStream::Write(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    ssize_t r = ::send(fd_.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) {
      // send may take a part: of 10 bytes it accepts 4, and the next round sends the other 6.
      // After an error or timeout the peer may therefore hold the beginning of data.
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return NewError("write: " + ErrnoText(errno));
    if (!WaitFd(fd_.get(), POLLOUT, deadline)) return TimeoutError();
  }
  return nullptr;
}

// Ends both directions without closing the descriptor, so a thread waiting in poll on it wakes up
// and its number cannot be reused meanwhile.
void FdStream::Shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

Result<std::unique_ptr<TlsStream>> TlsStream::Handshake(UniqueFd owned_fd,
                                                        const TlsClientConfig& config,
                                                        Deadline deadline) {
  IgnoreSigpipe();
  const int fd = owned_fd.get();
  // SSL_get_error looks at the thread's error queue, so an old entry could change how a result
  // below is read.
  ERR_clear_error();
  // The SSL object holds a reference of its own to the context.
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(NewError("tls: " + OpenSslText()));
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  if (!SSL_CTX_set_min_proto_version(ctx.get(), config.min_version) ||
      !SSL_CTX_set_max_proto_version(ctx.get(), config.max_version)) {
    return Fail(NewError("tls: unsupported protocol version limits"));
  }
  if (Err e = UseTrustAnchors(ctx.get(), config.ca_file)) return Fail(e);
  // Naming either file is enough to enter, so a half-filled pair is not silently treated as no
  // client certificate.
  if (!config.cert_file.empty() || !config.key_file.empty()) {
    if (Err e = UseClientCertificate(ctx.get(), config.cert_file, config.key_file)) return Fail(e);
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The SSL object copies its settings from the context, so the context must be fully configured
  // before this.
  SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl) return Fail(NewError("tls: " + OpenSslText()));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // Without a name the chain check alone would accept a valid certificate issued to some other
  // host.
  if (config.server_name.empty()) {
    return Fail(NewError("tls: either ServerName or InsecureSkipVerify must be specified"));
  }
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // DNS names only.
  if (IsIpAddress(config.server_name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, config.server_name.c_str()) != 1) {
      return Fail(NewError("tls: bad IP address " + config.server_name));
    }
  } else {
    // "*.example.com" can still match, but a pattern such as "w*.example.com" cannot. The length 0
    // below tells OpenSSL to measure the name itself.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, config.server_name.c_str(), 0) != 1 ||
        SSL_set_tlsext_host_name(ssl.get(), config.server_name.c_str()) != 1) {
      return Fail(NewError("tls: bad server name " + config.server_name));
    }
  }
  if (SSL_set_fd(ssl.get(), fd) != 1) return Fail(NewError("tls: " + OpenSslText()));
  for (;;) {
    int r = SSL_connect(ssl.get());
    if (r == 1) break;
    int e = SSL_get_error(ssl.get(), r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!WaitFd(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        return Fail(NewError("tls: handshake: i/o timeout"));
      }
      continue;
    }
    // Looked at first, because the queue would only say that verification failed, while this
    // result says why.
    long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return Fail(NewError(std::string("tls: failed to verify certificate: x509: ") +
                           X509_verify_cert_error_string(verify)));
    }
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return Fail(NewError(r == 0 || errno == 0 ? "tls: handshake: EOF"
                                                : "tls: handshake: " + ErrnoText(errno)));
    }
    return Fail(NewError("tls: handshake failed: " + OpenSslText()));
  }
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(owned_fd), std::move(ssl)));
}

Result<size_t> TlsStream::Read(char* buf, size_t n, Deadline deadline) {
  for (;;) {
    int e;
    {
      // An SSL object must not be used by two threads at once. The lock covers the call and the
      // reading of its result but not the wait below, so a writer can proceed while a reader waits
      // for data.
      std::lock_guard lock(mu_);
      size_t got = 0;
      ERR_clear_error();
      int r = SSL_read_ex(ssl_.get(), buf, n, &got);
      if (r == 1) return got;
      e = SSL_get_error(ssl_.get(), r);
      // The peer's close_notify is reported as zero bytes, the same end of stream that
      // FdStream::Read gives.
      if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        if (errno == 0 || errno == EPIPE) return size_t{0};  // the peer closed without close_notify
        return Fail(NewError("read: " + ErrnoText(errno)));
      }
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        return Fail(NewError("tls: " + OpenSslText()));
      }
    }
    // The direction follows what TLS needs, not the call: a read can have to wait until the socket
    // is writable.
    if (!WaitFd(fd_.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
      return Fail(TimeoutError());
    }
  }
}

Err TlsStream::Write(std::string_view data, Deadline deadline) {
  if (data.empty()) return nullptr;
  for (;;) {
    int e;
    {
      std::lock_guard lock(mu_);
      size_t put = 0;
      ERR_clear_error();
      // Retried with the same arguments after a WANT_*, as OpenSSL requires.
      int r = SSL_write_ex(ssl_.get(), data.data(), data.size(), &put);
      // Partial writes are not enabled on this object, so success means that all of data was taken
      // and put needs no check.
      if (r == 1) return nullptr;
      e = SSL_get_error(ssl_.get(), r);
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        // With errno at 0 the text would read like a success, so a closed connection is reported
        // as EPIPE. Read treats the same condition as the end of the stream.
        return NewError("write: " + ErrnoText(errno == 0 ? EPIPE : errno));
      }
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        return NewError("tls: " + OpenSslText());
      }
    }
    if (!WaitFd(fd_.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
      return TimeoutError();
    }
  }
}

void TlsStream::Shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

uint16_t TlsStream::Version() const {
  std::lock_guard lock(mu_);
  // The number as on the wire, for example 0x0304 for TLS 1.3.
  return static_cast<uint16_t>(SSL_version(ssl_.get()));
}

Result<std::unique_ptr<Stream>> DialTls(std::string_view host, std::string_view port,
                                        std::chrono::milliseconds timeout,
                                        const TlsClientConfig& config) {
  // Taken before the dial, so the handshake gets what is left: with a timeout of 5 s, a connection
  // made after 2 s leaves it 3 s.
  const Deadline deadline = Clock::now() + timeout;
  auto fd = TcpDial(host, port, timeout);
  if (!fd) return Fail(fd.error());
  auto tls = TlsStream::Handshake(std::move(*fd), config, deadline);
  if (!tls) return Fail(tls.error());
  return std::unique_ptr<Stream>(std::move(*tls));
}

}  // namespace platform
