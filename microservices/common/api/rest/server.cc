#include "microservices/common/api/rest/server.h"
#include "shared/platform/timefmt.h"

// The only translation unit that includes Beast and Asio: each costs about half a minute to
// compile.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "microservices/common/api/rest/reply.h"
#include "microservices/common/api/rest/request_parser.h"
#include "shared/platform/os.h"
#include "shared/tlscipher/tlscipher.h"

namespace rest {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

void LogStderr(const std::string& text) {
  std::string line = platform::StderrLogPrefix() + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string OpenSSLErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string AddrText(const sockaddr_storage& ss) {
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
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    ::inet_ntop(AF_INET, reinterpret_cast<const char*>(&a->sin6_addr) + 12, host, sizeof host);
    return std::string(host) + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// The first positive duration, or nullopt when none is.
std::optional<std::chrono::nanoseconds> FirstPositive(
    std::initializer_list<std::chrono::nanoseconds> ds) {
  for (auto d : ds) {
    if (d.count() > 0) return d;
  }
  return std::nullopt;
}

// The platform's rule for the handshake: the shortest positive time-out of the server.
std::optional<std::chrono::nanoseconds> HandshakeTimeout(const ServerConfig& c) {
  std::optional<std::chrono::nanoseconds> best;
  for (auto d : {c.read_header_timeout, c.read_timeout, c.write_timeout}) {
    if (d.count() > 0 && (!best || d < *best)) best = d;
  }
  return best;
}

// Selects "http/1.1" when offered, else "http/1.0"; a client that offers neither (one that
// speaks only "h2", for instance) is refused with no_application_protocol.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  for (std::string_view want : {"http/1.1", "http/1.0"}) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i];
      if (i + 1 + n > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The TLS 1.2 suites offered when none are configured: ECDHE key exchange only (forward
// secrecy), AEAD suites first.
const std::vector<uint16_t> kDefaultSuites = {
    0xc02b,  // ECDHE-ECDSA-AES128-GCM-SHA256
    0xc02f,  // ECDHE-RSA-AES128-GCM-SHA256
    0xc02c,  // ECDHE-ECDSA-AES256-GCM-SHA384
    0xc030,  // ECDHE-RSA-AES256-GCM-SHA384
    0xcca9,  // ECDHE-ECDSA-CHACHA20-POLY1305
    0xcca8,  // ECDHE-RSA-CHACHA20-POLY1305
    0xc009,  // ECDHE-ECDSA-AES128-SHA
    0xc013,  // ECDHE-RSA-AES128-SHA
    0xc00a,  // ECDHE-ECDSA-AES256-SHA
    0xc014,  // ECDHE-RSA-AES256-SHA
};

int NoPassword(char*, int, int, void*) { return 0; }

// A refused request's connection is drained before it closes, so that the client reads the
// reply instead of a reset: until the client pauses this long, or this long has gone by.
constexpr auto kDrainPause = std::chrono::milliseconds(500);
constexpr auto kDrainLimit = std::chrono::seconds(10);

// Whether the certificate may stand for a client: fit for client or for server authentication
// by its extended key usage, key usage and type (ca: as an issuer in the chain).
bool FitForClient(X509* cert, bool ca) {
  return X509_check_purpose(cert, X509_PURPOSE_SSL_CLIENT, ca ? 1 : 0) > 0 ||
         X509_check_purpose(cert, X509_PURPOSE_SSL_SERVER, ca ? 1 : 0) > 0;
}

// Client certificates are requested, never required: every verification failure is recorded
// in the connection's verify result and the handshake goes on. The chain is verified without a
// purpose (see LoadTLS); the key usage is checked here, at the end of each depth, and a
// certificate unfit for it records X509_V_ERR_INVALID_PURPOSE. A recorded error is never
// cleared.
int RecordClientVerify(int ok, X509_STORE_CTX* ctx) {
  if (ok) {
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    if (cert && !FitForClient(cert, X509_STORE_CTX_get_error_depth(ctx) > 0)) {
      X509_STORE_CTX_set_error(ctx, X509_V_ERR_INVALID_PURPOSE);
    }
  }
  return 1;
}

// Whether the connection's client sent a certificate that verified (also on a resumed session,
// which keeps the verify result of its first handshake).
bool ClientCertVerified(SSL* ssl) {
  return SSL_get0_peer_certificate(ssl) != nullptr && SSL_get_verify_result(ssl) == X509_V_OK;
}

// Session id context of the listener: a server that asks for client certificates must name
// one, or resumed sessions are refused.
constexpr std::string_view kSessionContext = "qelconfiguration";

struct ParsedAddr {
  std::string host;
  int port = 0;
};

platform::Result<ParsedAddr> ParseAddr(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return platform::Fail(platform::NewError("listen tcp " + addr + ": missing port in address"));
  }
  ParsedAddr out;
  out.host = addr.substr(0, colon);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  std::string port = addr.substr(colon + 1);
  bool numeric = !port.empty() && std::all_of(port.begin(), port.end(), ::isdigit);
  if (numeric) {
    if (port.size() > 5 || std::stoi(port) > 65535) {
      return platform::Fail(platform::NewError("listen tcp " + addr + ": address " + port +
                                               ": invalid port"));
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
  out.port = ntohs(static_cast<uint16_t>(found->s_port));
  return out;
}

// Reads or writes on a connection thread: starts the asynchronous operation and runs the
// connection's own io_context until it has finished, so the stream's deadline is a real one.
template <class Start>
beast::error_code RunOp(net::io_context& ioc, Start&& start) {
  beast::error_code result;
  start([&result](beast::error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

}  // namespace

struct Server::Impl {
  ServerConfig config;
  int listen_fd = -1;
  std::unique_ptr<ssl::context> tls;

  platform::Err LoadTLS();
  static platform::Err LoadClientCAs(SSL_CTX* c, const std::vector<std::string>& cas);
  void Serve(int fd, const std::string& remote);

  struct ConnStart {
    Impl* server;
    int fd;
    std::string remote;
  };
  static void* ConnThread(void* arg);
};

platform::Err Server::Impl::LoadTLS() {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_default_passwd_cb(c, NoPassword);
  ERR_clear_error();
  const TLSSettings& t = config.tls;
  if (SSL_CTX_use_certificate_chain_file(c, t.cert_file.c_str()) != 1) {
    return platform::NewError("tls: failed to load certificate " + t.cert_file + ": " +
                              OpenSSLErrorText());
  }
  if (SSL_CTX_use_PrivateKey_file(c, t.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return platform::NewError("tls: failed to load private key " + t.key_file + ": " +
                              OpenSSLErrorText());
  }
  if (SSL_CTX_check_private_key(c) != 1) {
    ERR_clear_error();
    return platform::NewError("tls: private key does not match public key");
  }
  if (auto v = tlscipher::OpenSSLVersion(t.min_version)) SSL_CTX_set_min_proto_version(c, *v);
  if (auto v = tlscipher::OpenSSLVersion(t.max_version)) SSL_CTX_set_max_proto_version(c, *v);
  // TLS 1.0 and 1.1 need the weaker signatures that security level 1 forbids; a configured
  // minimum below 1.2 asks for them.
  if (t.min_version < tlscipher::kVersionTLS12) SSL_CTX_set_security_level(c, 0);
  // A configured list stays as it is; one that names no TLS 1.2 suite means the defaults.
  std::string list = tlscipher::OpenSSLCipherList(t.cipher_suites);
  if (list.empty()) list = tlscipher::OpenSSLCipherList(kDefaultSuites);
  if (SSL_CTX_set_cipher_list(c, list.c_str()) != 1) ERR_clear_error();
  if (!t.curves.empty()) {
    std::string groups = tlscipher::OpenSSLGroupList(t.curves);
    if (!groups.empty() && SSL_CTX_set1_groups_list(c, groups.c_str()) != 1) ERR_clear_error();
  }
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  if (platform::Err err = LoadClientCAs(c, t.client_cas)) return err;
  SSL_CTX_set_alpn_select_cb(c, SelectAlpn, nullptr);
  tls = std::move(ctx);
  return nullptr;
}

platform::Err Server::Impl::LoadClientCAs(SSL_CTX* c, const std::vector<std::string>& cas) {
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  if (!store || !names) {
    X509_STORE_free(store);
    sk_X509_NAME_free(names);
    return platform::NewError("tls: out of memory");
  }
  for (const std::string& der : cas) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!cert) continue;
    X509_STORE_add_cert(store, cert);
    // The names that the certificate request lists, so a client picks a matching certificate.
    if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(cert))) {
      if (sk_X509_NAME_find(names, name) >= 0 || !sk_X509_NAME_push(names, name)) {
        X509_NAME_free(name);
      }
    }
    X509_free(cert);
  }
  ERR_clear_error();
  // Every certificate of the pool is a trust anchor, whether or not it is self-signed.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_cert_store(c, store);
  SSL_CTX_set_client_CA_list(c, names);
  SSL_CTX_set_purpose(c, X509_PURPOSE_ANY);
  SSL_CTX_set_trust(c, X509_TRUST_SSL_CLIENT);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, RecordClientVerify);
  SSL_CTX_set_session_id_context(c, reinterpret_cast<const unsigned char*>(kSessionContext.data()),
                                 static_cast<unsigned int>(kSessionContext.size()));
  return nullptr;
}

void Server::Impl::Serve(int fd, const std::string& remote) {
  net::io_context ioc(1);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  net::ip::tcp::socket sock(ioc);
  beast::error_code ec;
  sock.assign(local.ss_family == AF_INET6 ? net::ip::tcp::v6() : net::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(std::move(sock), *tls);
  auto& lowest = beast::get_lowest_layer(stream);
  auto set_deadline = [&lowest](std::optional<Clock::time_point> at) {
    if (at) {
      lowest.expires_at(*at);
    } else {
      lowest.expires_never();
    }
  };
  auto after = [](std::optional<std::chrono::nanoseconds> d) -> std::optional<Clock::time_point> {
    if (!d) return std::nullopt;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(*d);
  };
  const ServerConfig& c = config;
  bool handshaken = false;

  // Writes raw bytes, then closes the sending side and lets the client read them before the
  // socket goes (closing with unread input would reset the connection and lose the reply).
  bool drain = false;
  auto reply_and_close = [&](const std::string& bytes) {
    set_deadline(after(FirstPositive({c.write_timeout, std::chrono::seconds(10)})));
    RunOp(ioc, [&](auto h) { net::async_write(stream, net::buffer(bytes), h); });
    drain = true;
  };
  auto close = [&] {
    if (handshaken && lowest.socket().is_open()) {
      SSL_set_shutdown(stream.native_handle(), SSL_RECEIVED_SHUTDOWN);
      set_deadline(Clock::now() + std::chrono::seconds(1));
      RunOp(ioc, [&](auto h) { stream.async_shutdown(h); });
      beast::error_code ignored;
      if (drain && lowest.socket().is_open()) {
        lowest.socket().shutdown(net::socket_base::shutdown_send, ignored);
        // Drains what the client still sends (a body it sends before reading the reply) while
        // it keeps sending, for at most a few seconds.
        const auto until = Clock::now() + kDrainLimit;
        char sink[16384];
        while (lowest.socket().is_open() && Clock::now() < until) {
          set_deadline(std::min(until, Clock::now() + kDrainPause));
          beast::error_code rec = RunOp(
              ioc, [&](auto h) { lowest.async_read_some(net::buffer(sink), h); });
          if (rec) break;
        }
      }
    }
    beast::error_code ignored;
    lowest.socket().close(ignored);
  };

  set_deadline(after(HandshakeTimeout(c)));
  ec = RunOp(ioc, [&](auto h) { stream.async_handshake(ssl::stream_base::server, h); });
  if (ec) {
    if (ec.category() == net::error::get_ssl_category() &&
        ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_HTTP_REQUEST) {
      static const std::string kPlain =
          "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
      set_deadline(Clock::now() + std::chrono::seconds(1));
      RunOp(ioc, [&](auto h) { net::async_write(lowest, net::buffer(kPlain), h); });
    } else if (ec != net::error::eof && ec != net::ssl::error::stream_truncated) {
      LogStderr("http: TLS handshake error from " + remote + ": " + ec.message());
    }
    close();
    return;
  }
  handshaken = true;
  const bool client_cert_verified = ClientCertVerified(stream.native_handle());

  const auto header_timeout = FirstPositive({c.read_header_timeout, c.read_timeout});
  const auto idle_timeout = FirstPositive({c.idle_timeout, c.read_timeout});
  beast::flat_buffer buffer;
  RequestParser parser(c.max_header_bytes, c.max_body_bytes);
  // Reads more bytes into the buffer; false when the connection gave none.
  auto read_more = [&] {
    auto space = buffer.prepare(16 << 10);
    std::size_t got = 0;
    ec = RunOp(ioc, [&](auto h) {
      stream.async_read_some(space, [&got, h](beast::error_code e, std::size_t n) mutable {
        got = n;
        h(e, n);
      });
    });
    buffer.commit(got);
    return got > 0;
  };
  for (bool first = true;; first = false) {
    parser.Reset();
    if (!first && buffer.size() == 0) {
      buffer.shrink_to_fit();
      set_deadline(after(idle_timeout));
      if (!read_more()) break;
    }
    const auto whole_deadline = after(FirstPositive({c.read_timeout}));
    set_deadline(after(header_timeout));
    RequestParser::Step step;
    bool gone = false;
    for (;;) {
      std::size_t used = 0;
      step = parser.Put(std::string_view(static_cast<const char*>(buffer.data().data()),
                                         buffer.size()),
                        &used);
      buffer.consume(used);
      if (step == RequestParser::Step::kHeader) {
        set_deadline(whole_deadline);
        if (parser.expects_continue()) {
          static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          set_deadline(after(FirstPositive({c.write_timeout})));
          ec = RunOp(ioc, [&](auto h) { net::async_write(stream, net::buffer(kContinue), h); });
          if (ec) {
            gone = true;
            break;
          }
          set_deadline(whole_deadline);
        }
        continue;
      }
      if (step != RequestParser::Step::kNeedMore) break;
      if (!read_more()) {
        gone = true;
        break;
      }
    }
    if (gone) break;
    if (step == RequestParser::Step::kRefused) {
      reply_and_close(parser.refusal());
      break;
    }
    Request& req = parser.request();
    req.remote_addr = remote;
    req.client_cert_verified = client_cert_verified;
    const auto write_deadline = after(FirstPositive({c.write_timeout}));
    ReplyWriter w(req.method, parser.http11());
    try {
      c.handler(w, req);
    } catch (const std::exception& e) {
      LogStderr("http: panic serving " + remote + ": " + e.what());
      break;
    } catch (...) {
      LogStderr("http: panic serving " + remote + ": unknown exception");
      break;
    }
    const bool keep_alive = parser.keep_alive() && !w.handler_closes();
    std::string bytes = w.Serialize(keep_alive, std::chrono::system_clock::now());
    set_deadline(write_deadline);
    ec = RunOp(ioc, [&](auto h) { net::async_write(stream, net::buffer(bytes), h); });
    if (ec || !keep_alive) break;
  }
  close();
}

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
}

Server::~Server() {
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
}

platform::Result<int> Server::Listen() {
  const std::string& addr = impl_->config.addr;
  auto parsed = ParseAddr(addr);
  if (!parsed) return platform::Fail(parsed.error());
  int fd = -1;
  sockaddr_storage ss{};
  socklen_t ss_len = 0;
  auto fail = [&](const char* op, int e) {
    if (fd >= 0) ::close(fd);
    return platform::Fail(
        platform::NewError("listen tcp " + addr + ": " + op + ": " + platform::ErrnoText(e)));
  };
  if (parsed->host.empty()) {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      a->sin6_port = htons(static_cast<uint16_t>(parsed->port));
      ss_len = sizeof(sockaddr_in6);
    } else {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_ANY);
      a->sin_port = htons(static_cast<uint16_t>(parsed->port));
      ss_len = sizeof(sockaddr_in);
    }
  } else {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    if (::inet_pton(AF_INET6, parsed->host.c_str(), &a6->sin6_addr) == 1) {
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(static_cast<uint16_t>(parsed->port));
      ss_len = sizeof(sockaddr_in6);
    } else if (::inet_pton(AF_INET, parsed->host.c_str(), &a4->sin_addr) == 1) {
      a4->sin_family = AF_INET;
      a4->sin_port = htons(static_cast<uint16_t>(parsed->port));
      ss_len = sizeof(sockaddr_in);
    } else {
      return platform::Fail(platform::NewError("listen tcp " + addr + ": unknown host"));
    }
    fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return fail("socket", errno);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), ss_len) != 0) return fail("bind", errno);
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen", errno);
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  impl_->listen_fd = fd;
  return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

void* Server::Impl::ConnThread(void* arg) {
  std::unique_ptr<ConnStart> start(static_cast<ConnStart*>(arg));
  try {
    start->server->Serve(start->fd, start->remote);
  } catch (const std::exception& e) {
    LogStderr("http: connection from " + start->remote + " ended: " + e.what());
  } catch (...) {
    LogStderr("http: connection from " + start->remote + " ended");
  }
  return nullptr;
}

platform::Err Server::ServeTLS() {
  if (impl_->listen_fd < 0) return platform::NewError("http: Server closed");
  if (platform::Err err = impl_->LoadTLS()) return err;
  std::size_t stack = impl_->config.connection_stack_bytes;
#if defined(__SANITIZE_ADDRESS__)
  stack *= 4;  // sanitizer frames are several times larger
#endif
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack > 0) pthread_attr_setstacksize(&attr, std::max(stack, static_cast<std::size_t>(PTHREAD_STACK_MIN)));
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(impl_->listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                       SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED ||
          e == EPROTO || e == EPERM) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        LogStderr("http: Accept error: accept: " + platform::ErrnoText(e) + "; retrying in " +
                  std::to_string(backoff.count()) + "ms");
        std::this_thread::sleep_for(backoff);
        continue;
      }
      pthread_attr_destroy(&attr);
      return platform::NewError("accept tcp: " + platform::ErrnoText(e));
    }
    backoff = std::chrono::milliseconds(0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    auto* start = new Impl::ConnStart{impl_.get(), fd, AddrText(peer)};
    pthread_t thread;
    if (int e = pthread_create(&thread, &attr, Impl::ConnThread, start); e != 0) {
      LogStderr("http: cannot serve " + start->remote + ": " + platform::ErrnoText(e));
      ::close(fd);
      delete start;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

platform::Err Server::ListenAndServeTLS() {
  if (auto port = Listen(); !port) return port.error();
  return ServeTLS();
}

}  // namespace rest
