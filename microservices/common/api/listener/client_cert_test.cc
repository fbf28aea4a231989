// Client certificates on the listener, driven from outside: OpenSSL clients with and without
// certificates of several kinds connect to a running server whose handler answers whether the
// request carries a verified client certificate.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/api/listener/server.h"
#include "shared/platform/net/ossl.h"

namespace rest {
namespace {

// Checks which client certificates the server counts as verified, by issuing every certificate in
// memory and reading the handler's one-word answer. The suite's setup builds the authorities and
// the leaf kinds, writes the server's own pair to disk and starts one server on a loopback port.
// Each test then picks a kind by name, connects with it through a fresh client and compares the
// reply's body. The fixture's static members carry this state: setup fills them once, and the
// tests only read them, under both TLS version limits.
struct Identity {
  platform::PkeyPtr key;
  platform::X509Ptr cert;
};

// Callers fill this with positional brace lists, so the order of the fields matters. The days
// count from the moment of issue: the defaults make a certificate valid from yesterday for 30 days
// ahead, while -30 and -1 give one that ended a day ago.
struct CertSpec {
  std::string cn;
  std::string eku;  // extendedKeyUsage value; empty: no such extension
  bool ca = false;
  long from_days = -1;
  long to_days = 30;
  std::string ku = "";  // keyUsage value of a leaf; empty: no such extension
};

// A certificate for a new P-256 key, signed by issuer (self-signed when null).
Identity Issue(const CertSpec& spec, const Identity* issuer) {
  // Gives each certificate of the process its own serial number. Nothing guards the counter: Issue
  // is called from the suite's setup alone, on one thread.
  static long serial = 1;
  Identity id;
  id.key.reset(EVP_EC_gen("P-256"));
  id.cert.reset(X509_new());
  X509* x = id.cert.get();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // The offset is in seconds from now: -1 day becomes -86400.
  X509_gmtime_adj(X509_getm_notBefore(x), spec.from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x), spec.to_days * 86400);
  X509_set_pubkey(x, id.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject must be complete before the issuer
  // name is copied from it.
  X509* issuer_cert = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer_cert, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    // X509_add_ext stores a copy, which is why the extension is freed right after.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  add(NID_basic_constraints, spec.ca ? "critical,CA:TRUE" : "CA:FALSE");
  // A CA gets its key usage here, so a spec with ca set must leave ku empty, or the certificate
  // would carry the extension twice.
  if (spec.ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!spec.ku.empty()) add(NID_key_usage, spec.ku);
  if (!spec.eku.empty()) add(NID_ext_key_usage, spec.eku);
  // Signing comes last because the signature covers all the fields above; a change after it would
  // make the certificate invalid.
  X509_sign(x, issuer ? issuer->key.get() : id.key.get(), EVP_sha256());
  return id;
}

std::string Der(X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  // i2d_X509 allocated the buffer, as out was null; this frees it on return, after the string has
  // copied the bytes.
  const platform::OsslBytes owned(out);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// Returns void because ASSERT_NE needs that. A failed assertion leaves this function only, and the
// caller goes on.
void WritePem(const std::filesystem::path& path, const Identity& id, bool key) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  if (key) {
    PEM_write_PrivateKey(f, id.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_X509(f, id.cert.get());
  }
  std::fclose(f);
}

// One client connection. Sends one request and returns the reply's body, or "" when the
// handshake or the exchange failed.
class Client {
 public:
  // Connects and shakes hands at once. A failure is only kept in ok_, and Body then returns an
  // empty string, so callers need no check of their own.
  Client(int port, int max_version, const Identity* id, const std::vector<X509*>& chain,
         SSL_SESSION* resume) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    // Sets an upper limit only: the server may still settle on a lower version.
    SSL_CTX_set_max_proto_version(ctx_.get(), max_version);
    if (id) {
      SSL_CTX_use_certificate(ctx_.get(), id->cert.get());
      SSL_CTX_use_PrivateKey(ctx_.get(), id->key.get());
      // The context takes its own reference, so the suite keeps its certificate. These go out
      // after the leaf, for a server that lacks the intermediate.
      for (X509* c : chain) SSL_CTX_add1_chain_cert(ctx_.get(), c);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ssl_.reset(SSL_new(ctx_.get()));
    // Must come before SSL_connect, since the session is offered in the client's first message.
    if (resume) SSL_set_session(ssl_.get(), resume);
    SSL_set_fd(ssl_.get(), fd_);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          SSL_connect(ssl_.get()) == 1;
  }
  ~Client() {
    // An orderly close: a session whose connection ends without one is not resumed.
    if (ok_) SSL_shutdown(ssl_.get());
    // The TLS state goes before its socket. SSL_set_fd leaves the descriptor's ownership with the
    // caller, hence the close of our own.
    ssl_.reset();
    ::close(fd_);
  }
  std::string Body() {
    static const std::string kRequest = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (!ok_ || SSL_write(ssl_.get(), kRequest.data(), static_cast<int>(kRequest.size())) <= 0) {
      return "";
    }
    std::string out;
    char buf[4096];
    // The request asks for the connection to close, so reading until SSL_read stops yields the
    // whole reply.
    for (int n; (n = SSL_read(ssl_.get(), buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<size_t>(n));
    }
    if (!out.starts_with("HTTP/1.1 200 OK\r\n")) return "";
    // Skips the four bytes of the blank line: a reply ending in "\r\n\r\nverified" gives
    // "verified".
    return out.substr(out.find("\r\n\r\n") + 4);
  }
  bool reused() const { return SSL_session_reused(ssl_.get()) == 1; }
  // The session to resume, once the reply has been read (TLS 1.3 sends it after the handshake).
  platform::SslSessionPtr session() const {
    // Takes a reference for the caller, so the session outlives this client.
    return platform::SslSessionPtr(SSL_get1_session(ssl_.get()));
  }

 private:
  platform::SslCtxPtr ctx_;
  platform::SslPtr ssl_;
  int fd_ = -1;
  bool ok_ = false;
};

class ClientCertTest : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    ca_ = new Identity(Issue({"Product CA", "", true, -1, 365}, nullptr));
    intermediate_ = new Identity(Issue({"Product Sub CA", "", true, -1, 365}, ca_));
    Identity other_ca = Issue({"Other CA", "", true, -1, 365}, nullptr);
    // Shares the trusted CA's subject but has a key of its own: a leaf from it names the right
    // issuer while its signature does not match, so a comparison of names alone would wrongly
    // pass.
    Identity same_name_ca = Issue({"Product CA", "", true, -1, 365}, nullptr);
    auto* kinds = new std::vector<std::pair<std::string, Identity>>();
    kinds->emplace_back("client", Issue({"client", "clientAuth"}, ca_));
    kinds->emplace_back("server only", Issue({"server", "serverAuth"}, ca_));
    kinds->emplace_back("server and client", Issue({"peer", "serverAuth,clientAuth"}, ca_));
    kinds->emplace_back("no key usage", Issue({"plain", ""}, ca_));
    kinds->emplace_back("mail only", Issue({"mail", "emailProtection"}, ca_));
    kinds->emplace_back("other CA", Issue({"client", "clientAuth"}, &other_ca));
    kinds->emplace_back("same-name CA, other key", Issue({"client", "clientAuth"}, &same_name_ca));
    kinds->emplace_back("expired", Issue({"client", "clientAuth", false, -30, -1}, ca_));
    kinds->emplace_back("not yet valid", Issue({"client", "clientAuth", false, 1, 30}, ca_));
    kinds->emplace_back("self-signed", Issue({"client", "clientAuth"}, nullptr));
    kinds->emplace_back("under the sub CA", Issue({"client", "clientAuth"}, intermediate_));
    // A client signs with its key: a key usage without digitalSignature does not allow that.
    kinds->emplace_back(
        "encipherment only, server",
        Issue({"peer", "serverAuth", false, -1, 30, "critical,keyEncipherment"}, ca_));
    kinds->emplace_back("encipherment only",
                        Issue({"peer", "", false, -1, 30, "critical,keyEncipherment"}, ca_));
    kinds->emplace_back("signing, server", Issue({"peer", "serverAuth", false, -1, 30,
                                                  "critical,digitalSignature,keyEncipherment"},
                                                 ca_));
    kinds_ = kinds;

    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("client_cert_test_" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    Identity server = Issue({"localhost", "serverAuth"}, ca_);
    WritePem(*dir_ / "cert.pem", server, false);
    WritePem(*dir_ / "key.pem", server, true);

    ServerConfig config;
    // Port 0 lets the system choose a free port; Listen returns the one it got.
    config.addr = "127.0.0.1:0";
    config.read_timeout = std::chrono::seconds(5);
    config.tls.cert_file = (*dir_ / "cert.pem").string();
    config.tls.key_file = (*dir_ / "key.pem").string();
    // Only the root is configured. A leaf of the intermediate can therefore be verified only when
    // the client sends the intermediate too.
    config.tls.client_cas = {Der(ca_->cert.get())};
    config.handler = [](ResponseWriter& w, Request& r) {
      w.Write(r.client_cert_verified ? "verified" : "unverified");
    };
    // The server runs until the test process ends.
    server_ = new Server(std::move(config));
    auto port = server_->Listen();
    ASSERT_TRUE(port);
    port_ = *port;
    std::thread([] {
      platform::IgnoreError(server_->ServeTLS(), "the test server serves until the process ends");
    }).detach();
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(*dir_); }

  // The reference stays valid for the whole suite, as the list does not change after setup. An
  // unknown name fails the test but still returns an identity, so the caller has something to bind
  // to.
  const Identity& Kind(const std::string& name) {
    for (const auto& [n, id] : *kinds_) {
      if (n == name) return id;
    }
    ADD_FAILURE() << "no certificate kind " << name;
    return *ca_;
  }

  static inline Identity* ca_ = nullptr;
  static inline Identity* intermediate_ = nullptr;
  static inline std::vector<std::pair<std::string, Identity>>* kinds_ = nullptr;
  static inline std::filesystem::path* dir_ = nullptr;
  static inline Server* server_ = nullptr;
  static inline int port_ = 0;
};

TEST_P(ClientCertTest, EveryClientIsServedAndOnlyAVerifiedCertificateCounts) {
  struct Case {
    std::string kind;  // "" for no certificate
    bool send_intermediate;
    std::string want;
  };
  // Either the client or the server purpose counts, and so does a certificate that names no
  // purpose; one that names only mail does not. The leaf under the sub CA appears twice, and only
  // the chain sent with it changes the answer.
  const std::vector<Case> cases = {
      {"", false, "unverified"},
      {"client", false, "verified"},
      {"server only", false, "verified"},
      {"server and client", false, "verified"},
      {"no key usage", false, "verified"},
      {"mail only", false, "unverified"},
      {"other CA", false, "unverified"},
      {"same-name CA, other key", false, "unverified"},
      {"expired", false, "unverified"},
      {"not yet valid", false, "unverified"},
      {"self-signed", false, "unverified"},
      {"under the sub CA", true, "verified"},
      {"under the sub CA", false, "unverified"},
      {"encipherment only, server", false, "unverified"},
      {"encipherment only", false, "unverified"},
      {"signing, server", false, "verified"},
  };
  for (const Case& c : cases) {
    std::vector<X509*> chain;
    if (c.send_intermediate) chain.push_back(intermediate_->cert.get());
    Client client(port_, GetParam(), c.kind.empty() ? nullptr : &Kind(c.kind), chain, nullptr);
    // A refused handshake yields an empty body, which matches neither word, so this also proves
    // that clients without a valid certificate are served.
    EXPECT_EQ(client.Body(), c.want) << c.kind << (c.send_intermediate ? " with its CA" : "");
  }
}

TEST_P(ClientCertTest, AResumedSessionKeepsWhatItsFirstHandshakeVerified) {
  for (const std::string kind : {"client", "other CA", ""}) {
    const Identity* id = kind.empty() ? nullptr : &Kind(kind);
    const std::string want = kind == "client" ? "verified" : "unverified";
    platform::SslSessionPtr session;
    {
      // The scope ends the first connection, with its orderly close, before the second one offers
      // the session.
      Client first(port_, GetParam(), id, {}, nullptr);
      // Reading the reply comes before session(), because under TLS 1.3 the ticket arrives with
      // that reading.
      ASSERT_EQ(first.Body(), want) << kind;
      session = first.session();
    }
    ASSERT_NE(session, nullptr);
    Client again(port_, GetParam(), id, {}, session.get());
    EXPECT_EQ(again.Body(), want) << kind;
    // Without this check the test could pass through a second full handshake, since the client
    // presents the same certificate again.
    EXPECT_TRUE(again.reused()) << kind;
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, ClientCertTest,
                         ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION), [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // versions are spelled without a dot.
                           return info.param == TLS1_2_VERSION ? std::string("TLS12")
                                                               : std::string("TLS13");
                         });

}  // namespace
}  // namespace rest
