#include "microservices/common/api/listener/server.h"

// The listener: TLS context loading and the listening socket, whose connections the first
// event loop accepts (acceptor.h) and hands to the loops in turn (loops.h), which serve them
// (connection.h).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>

#include "microservices/common/api/listener/acceptor.h"
#include "microservices/common/api/listener/connection.h"
#include "microservices/common/api/listener/listen_addr.h"
#include "microservices/common/api/listener/loops.h"
#include "shared/platform/net/keypair.h"
#include "shared/platform/net/ossl.h"
#include "shared/platform/os/fd.h"
#include "shared/platform/os/os.h"
#include "shared/tlscipher/tlscipher.h"

namespace rest {

namespace {

std::string OpenSSLErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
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

// Never prompts for a passphrase: an encrypted key simply does not load.
int NoPassphrase(char*, int, int, void*) { return -1; }

// Whether the certificate may stand for a client: fit for client or for server authentication
// by its extended key usage, key usage and type (ca: as an issuer in the chain). A client proves
// its key by signing, so the client's own certificate must allow digital signatures when it
// limits its key's usage at all; server authentication alone would also admit a key that may
// only encipher.
bool FitForClient(X509* cert, bool ca) {
  if (!ca && (X509_get_extension_flags(cert) & EXFLAG_KUSAGE) != 0 &&
      (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) == 0) {
    return false;
  }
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

// Session id context of the listener: a server that asks for client certificates must name
// one, or resumed sessions are refused.
constexpr std::string_view kSessionContext = "qelconfiguration";

}  // namespace

struct Server::Impl {
  ServerConfig config;
  platform::UniqueFd listen_fd;
  platform::SslCtxPtr tls;
  std::unique_ptr<EventLoops> loops;
  ConnParams params;
  // Accepted connections that could not be set up (each was closed at once).
  std::atomic<std::uint64_t> setup_failures{0};

  platform::Err LoadTLS();
  static platform::Err LoadClientCAs(SSL_CTX* c, const std::vector<std::string>& cas);
  void StartLoops() {
    if (!loops) loops = std::make_unique<EventLoops>(config.slots);
  }
  void SetParams();
  // On the accepting loop: the connection goes to the next loop in turn.
  void Accepted(platform::UniqueFd fd, const sockaddr_storage& peer);
  void StartConnection(Loop& loop, platform::UniqueFd fd, int family, std::string remote);
  void SetupFailed(const std::string& remote, const std::string& why);
};

void Server::Impl::SetParams() {
  const ServerConfig& c = config;
  params.handler = c.handler;
  params.slot_kind = c.slot_kind;
  params.await = c.await;
  params.slots = &loops->slots();
  params.max_slot_wait = c.max_slot_wait;
  params.own_reply_fields.clear();
  for (const auto& [name, value] : c.own_reply_headers) {
    params.own_reply_fields += CanonicalHeaderKey(name) + ": " + value + "\r\n";
  }
  params.max_header_bytes = c.max_header_bytes;
  params.max_body_bytes = c.max_body_bytes;
  params.handshake_timeout = HandshakeTimeout(c);
  params.header_timeout = FirstPositive({c.read_header_timeout, c.read_timeout});
  params.idle_timeout = FirstPositive({c.idle_timeout, c.read_timeout});
  params.read_timeout = FirstPositive({c.read_timeout});
  params.write_timeout = FirstPositive({c.write_timeout});
  params.reply_stall_timeout = FirstPositive({c.reply_stall_timeout});
  params.refusal_timeout = *FirstPositive({c.write_timeout, std::chrono::seconds(10)});
}

void Server::Impl::SetupFailed(const std::string& remote, const std::string& why) {
  std::uint64_t n = setup_failures.fetch_add(1) + 1;
  LogStderr("http: cannot serve " + remote + ": " + why + " (" + std::to_string(n) +
            " connections not set up)");
}

void Server::Impl::Accepted(platform::UniqueFd fd, const sockaddr_storage& peer) {
  // The accepted socket's family is its peer's (an IPv4 peer of a dual-stack socket has a
  // mapped IPv6 address).
  const int family = peer.ss_family;
  std::string remote;
  try {
    remote = PeerAddrText(peer);
    // Started by a task of its own, also on the accepting loop: a connection whose request
    // has arrived with its handshake may run its handler at once, and a handler that blocks
    // must not hold up the connections accepted with it, nor the acceptor's next wait.
    Loop& loop = loops->Next();
    // Shared, since a posted task must be copyable; a task that never runs closes it as it
    // goes.
    auto owned = std::make_shared<platform::UniqueFd>(std::move(fd));
    loop.Post([this, &loop, owned, family, remote]() mutable {
      StartConnection(loop, std::move(*owned), family, std::move(remote));
    });
  } catch (const std::exception& e) {
    SetupFailed(remote, e.what());
  }
}

void Server::Impl::StartConnection(Loop& loop, platform::UniqueFd fd, int family,
                                   std::string remote) {
  platform::SslPtr ssl(SSL_new(tls.get()));
  if (!ssl) return SetupFailed(remote, OpenSSLErrorText());
  if (auto why =
          rest::StartConnection(params, loop, std::move(fd), family, std::move(ssl), remote)) {
    SetupFailed(remote, *why);
  }
}

// The certificate chain (every certificate of the file, the server's own first) and the key,
// from the texts that LoadX509KeyPair read and checked.
platform::Err UseKeyPair(SSL_CTX* c, const TLSSettings& t, const platform::X509KeyPair& pair) {
  platform::BioPtr certs = platform::MemBio(pair.cert_pem);
  platform::X509Ptr own(PEM_read_bio_X509(certs.get(), nullptr, NoPassphrase, nullptr));
  bool ok = own && SSL_CTX_use_certificate(c, own.get()) == 1;
  while (ok) {
    platform::X509Ptr issuer(PEM_read_bio_X509(certs.get(), nullptr, NoPassphrase, nullptr));
    if (!issuer) break;
    ok = SSL_CTX_add1_chain_cert(c, issuer.get()) == 1;
  }
  if (!ok) {
    return platform::NewError("tls: failed to load certificate " + t.cert_file + ": " +
                              OpenSSLErrorText());
  }
  ERR_clear_error();  // the end of the chain
  platform::BioPtr key_text = platform::MemBio(pair.key_pem);
  platform::PkeyPtr key(PEM_read_bio_PrivateKey(key_text.get(), nullptr, NoPassphrase, nullptr));
  if (!key || SSL_CTX_use_PrivateKey(c, key.get()) != 1) {
    return platform::NewError("tls: failed to load private key " + t.key_file + ": " +
                              OpenSSLErrorText());
  }
  return nullptr;
}

namespace {

// The versions, suites, groups and session settings of the listener's TLS context.
void ConfigureTLS(SSL_CTX* c, const TLSSettings& t) {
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
  // Idle connections hold no record buffers. The chain sent is the certificate file's, as
  // loaded: never completed from the client CAs' store, which would verify it again on every
  // handshake.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_NO_AUTO_CHAIN);
  // Resumption by ticket alone, one ticket per connection: no session cache grows with the
  // number of clients. TLS 1.3's ticket is made by the connection once its first request has
  // come; before 1.3 it is part of the handshake.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(c, 0);
}

}  // namespace

platform::Err Server::Impl::LoadTLS() {
  tls.reset(SSL_CTX_new(TLS_server_method()));
  if (!tls) return platform::NewError("tls: " + OpenSSLErrorText());
  SSL_CTX* c = tls.get();
  const TLSSettings& t = config.tls;
  platform::X509KeyPair pair;
  if (platform::Err err = platform::LoadX509KeyPair(t.cert_file, t.key_file, &pair)) return err;
  if (platform::Err err = UseKeyPair(c, t, pair)) return err;
  ConfigureTLS(c, t);
  if (platform::Err err = LoadClientCAs(c, t.client_cas)) return err;
  SSL_CTX_set_alpn_select_cb(c, SelectAlpn, nullptr);
  return nullptr;
}

namespace {

// Whether the cipher list holds the suite of the IANA identifier.
bool ListHolds(const STACK_OF(SSL_CIPHER) * list, std::uint16_t suite) {
  for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
    if (SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(list, i)) == suite) return true;
  }
  return false;
}

// Whether the context's settings leave a TLS 1.2 suite that its key can serve.
bool HasTLS12Suite(SSL_CTX* c) {
  platform::SslPtr ssl(SSL_new(c));
  if (!ssl) return true;  // nothing to tell
  SSL_set_min_proto_version(ssl.get(), TLS1_2_VERSION);
  SSL_set_max_proto_version(ssl.get(), TLS1_2_VERSION);
  STACK_OF(SSL_CIPHER)* usable = SSL_get1_supported_ciphers(ssl.get());
  if (!usable) return false;
  const EVP_PKEY* key = SSL_CTX_get0_privatekey(c);
  const int key_type = key ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE;
  bool found = false;
  for (int i = 0; i < sk_SSL_CIPHER_num(usable) && !found; ++i) {
    const int auth = SSL_CIPHER_get_auth_nid(sk_SSL_CIPHER_value(usable, i));
    found = key_type == EVP_PKEY_NONE || (auth == NID_auth_rsa && key_type == EVP_PKEY_RSA) ||
            (auth == NID_auth_ecdsa && key_type == EVP_PKEY_EC);
  }
  sk_SSL_CIPHER_free(usable);
  return found;
}

}  // namespace

TLSFindings CheckTLSSettings(const TLSSettings& t) {
  TLSFindings f;
  f.min_above_max = t.min_version > t.max_version;
  f.security_level_lowered = t.min_version < tlscipher::kVersionTLS12;
  // Each suite alone, at the lowest security level: one the library has is then in its list.
  platform::SslCtxPtr alone(SSL_CTX_new(TLS_server_method()));
  if (alone) SSL_CTX_set_security_level(alone.get(), 0);
  for (std::uint16_t suite : t.cipher_suites) {
    const std::optional<std::string> name = tlscipher::OpenSSLCipherName(suite);
    const bool has = alone && name && SSL_CTX_set_cipher_list(alone.get(), name->c_str()) == 1 &&
                     ListHolds(SSL_CTX_get_ciphers(alone.get()), suite);
    if (!has && std::find(f.lacking_suites.begin(), f.lacking_suites.end(), suite) ==
                    f.lacking_suites.end()) {
      f.lacking_suites.push_back(suite);
    }
  }
  // TLS 1.2 with the listener's own settings and key; none configured means the defaults.
  if (!t.cipher_suites.empty() && t.min_version <= tlscipher::kVersionTLS12 &&
      t.max_version >= tlscipher::kVersionTLS12) {
    platform::SslCtxPtr c(SSL_CTX_new(TLS_server_method()));
    if (c) {
      platform::X509KeyPair pair;
      if (!platform::LoadX509KeyPair(t.cert_file, t.key_file, &pair)) {
        (void)UseKeyPair(c.get(), t, pair);
      }
      ConfigureTLS(c.get(), t);
      f.no_tls12_suite = !HasTLS12Suite(c.get());
    }
  }
  ERR_clear_error();
  return f;
}

platform::Err Server::Impl::LoadClientCAs(SSL_CTX* c, const std::vector<std::string>& cas) {
  platform::X509StorePtr store(X509_STORE_new());
  platform::X509NameStackPtr names(sk_X509_NAME_new_null());
  if (!store || !names) return platform::NewError("tls: out of memory");
  for (const std::string& der : cas) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    platform::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) continue;
    X509_STORE_add_cert(store.get(), cert.get());
    // The names that the certificate request lists, each once, so a client picks a matching
    // certificate.
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    bool listed = false;
    for (int i = 0; i < sk_X509_NAME_num(names.get()) && !listed; ++i) {
      listed = X509_NAME_cmp(sk_X509_NAME_value(names.get(), i), subject) == 0;
    }
    if (listed) continue;
    platform::X509NamePtr name(X509_NAME_dup(subject));
    if (name && sk_X509_NAME_push(names.get(), name.get()) > 0) name.release();
  }
  ERR_clear_error();
  // Every certificate of the pool is a trust anchor, whether or not it is self-signed.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_cert_store(c, store.release());
  SSL_CTX_set_client_CA_list(c, names.release());
  SSL_CTX_set_purpose(c, X509_PURPOSE_ANY);
  SSL_CTX_set_trust(c, X509_TRUST_SSL_CLIENT);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, RecordClientVerify);
  SSL_CTX_set_session_id_context(c, reinterpret_cast<const unsigned char*>(kSessionContext.data()),
                                 static_cast<unsigned int>(kSessionContext.size()));
  return nullptr;
}

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
}

// A server that has listened runs until the process ends; its loops are never stopped.
Server::~Server() = default;

platform::Result<int> Server::Listen() {
  const std::string& addr = impl_->config.addr;
  auto parsed = ParseListenAddr(addr);
  if (!parsed) return platform::Fail(parsed.error());
  platform::UniqueFd owned;
  int fd = -1;
  sockaddr_storage ss{};
  socklen_t ss_len = 0;
  auto fail = [&](const char* op, int e) {
    return platform::Fail(
        platform::NewError("listen tcp " + addr + ": " + op + ": " + platform::ErrnoText(e)));
  };
  if (parsed->host.empty()) {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd >= 0) {
      int off = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      a->sin6_port = htons(static_cast<uint16_t>(parsed->port));
      ss_len = sizeof(sockaddr_in6);
    } else {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
    fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return fail("socket", errno);
  // Non-blocking: the loop that accepts must never wait in accept.
  owned.Reset(fd);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Accepted sockets take these from the listening one: no delayed small writes, and the
  // kernel's keep-alive probes on idle connections.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), ss_len) != 0) return fail("bind", errno);
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen", errno);
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  impl_->listen_fd = std::move(owned);
  impl_->StartLoops();
  return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

platform::Err Server::ServeTLS() {
  Impl& s = *impl_;
  if (!s.listen_fd) return platform::NewError("http: Server closed");
  if (platform::Err err = s.LoadTLS()) return err;
  s.StartLoops();
  s.SetParams();
  // Shared with the loop, which may still be in set_value when this thread has returned.
  auto stopped = std::make_shared<std::promise<platform::Err>>();
  std::future<platform::Err> err = stopped->get_future();
  StartAccepting(
      s.loops->First(), s.listen_fd.get(),
      [&s](platform::UniqueFd fd, const sockaddr_storage& peer) {
        s.Accepted(std::move(fd), peer);
      },
      [stopped](platform::Err e) { stopped->set_value(std::move(e)); });
  return err.get();
}

platform::Err Server::ListenAndServeTLS() {
  if (auto port = Listen(); !port) return port.error();
  return ServeTLS();
}

}  // namespace rest
