// The directory client over OpenLDAP's libldap.
//
// libldap does the LDAP protocol; the connection beneath it is the platform's TLS client stream
// (OpenSSL), handed to libldap as the transport of a socket it treats as its own kind. That
// gives every connection a TLS context of its own with the version limits, the trust pool and
// the host check of the system's other TLS clients, and a handshake bounded by the dial's time.
// Debian's libldap runs TLS over GnuTLS, whose backend ignores the minimum and maximum version
// options, lets the handshake wait for ever on a silent server, and leaks memory with every
// context built from a priority string, the one way left to limit versions there.
// Owning the socket also means libldap never reconnects by itself: a lost connection stays lost
// instead of coming back unauthenticated.

#include <fcntl.h>
#include <lber.h>
#include <ldap.h>
#include <openldap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "shared/platform/os.h"
#include "shared/platform/tls_client.h"
#include "shared/qldap/conn.h"
#include "shared/qldap/testing.h"

namespace qldap {
namespace {

using platform::Err;
using platform::Fail;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first use of the library reads its global defaults; do it once, on one thread.
    int version = 0;
    ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);
  });
}

std::string Diagnostic(LDAP* ld) {
  char* msg = nullptr;
  std::string out;
  if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &msg) == LDAP_OPT_SUCCESS && msg) {
    out = msg;
    ldap_memfree(msg);
  }
  return out;
}

// The error of a failed request on an open connection.
Err RequestError(LDAP* ld, int rc) {
  if (rc == LDAP_SERVER_DOWN) return NewLdapError(kNetworkError, kConnectionClosed);
  if (rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT) {
    std::string detail = Diagnostic(ld);
    return NewLdapError(kNetworkError, detail.empty() ? ldap_err2string(rc) : detail);
  }
  return NewLdapError(rc, Diagnostic(ld));
}

// Texts that go to the C library as C strings: an embedded NUL would silently cut them short
// and name another entry.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Err BadParameter() { return NewLdapError(LDAP_PARAM_ERROR, "text holds a NUL byte"); }

class LdapConn final : public Conn {
 public:
  explicit LdapConn(LDAP* ld) : ld_(ld) {}
  ~LdapConn() override { Close(); }

  Err Bind(std::string_view dn, std::string_view password) override {
    if (HasNul(dn)) return BadParameter();
    std::lock_guard lock(mu_);
    if (!ld_) return NewLdapError(kNetworkError, kConnectionClosed);
    const std::string name(dn);
    berval cred{password.size(), const_cast<char*>(password.data())};
    int rc =
        ldap_sasl_bind_s(ld_, name.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    return rc == LDAP_SUCCESS ? nullptr : RequestError(ld_, rc);
  }

  platform::Result<std::vector<Entry>> SearchBase(
      std::string_view base, std::string_view filter,
      const std::vector<std::string>& attributes) override {
    if (HasNul(base) || HasNul(filter)) return Fail(BadParameter());
    for (const auto& a : attributes)
      if (HasNul(a)) return Fail(BadParameter());
    std::vector<char*> attrs;
    for (const auto& a : attributes) attrs.push_back(const_cast<char*>(a.c_str()));
    attrs.push_back(nullptr);
    const std::string b(base), f(filter);
    std::lock_guard lock(mu_);
    if (!ld_) return Fail(NewLdapError(kNetworkError, kConnectionClosed));
    LDAPMessage* res = nullptr;
    int rc = ldap_search_ext_s(ld_, b.c_str(), LDAP_SCOPE_BASE, f.c_str(), attrs.data(), 0, nullptr,
                               nullptr, nullptr, 0, &res);
    if (rc != LDAP_SUCCESS) {
      Err err = RequestError(ld_, rc);
      if (res) ldap_msgfree(res);
      return Fail(err);
    }
    std::vector<Entry> out;
    for (LDAPMessage* e = ldap_first_entry(ld_, res); e; e = ldap_next_entry(ld_, e)) {
      Entry entry;
      if (char* dn = ldap_get_dn(ld_, e)) {
        entry.dn = dn;
        ldap_memfree(dn);
      }
      BerElement* ber = nullptr;
      for (char* name = ldap_first_attribute(ld_, e, &ber); name;
           name = ldap_next_attribute(ld_, e, ber)) {
        Attribute attr{name, {}};
        if (berval** vals = ldap_get_values_len(ld_, e, name)) {
          for (berval** v = vals; *v; ++v) attr.values.emplace_back((*v)->bv_val, (*v)->bv_len);
          ldap_value_free_len(vals);
        }
        ldap_memfree(name);
        entry.attributes.push_back(std::move(attr));
      }
      if (ber) ber_free(ber, 0);
      out.push_back(std::move(entry));
    }
    ldap_msgfree(res);
    return out;
  }

  Err Modify(std::string_view dn, const std::vector<Modification>& changes) override {
    if (HasNul(dn)) return BadParameter();
    for (const auto& c : changes)
      if (HasNul(c.attribute)) return BadParameter();
    // The request's structures point into changes, which outlives the call.
    std::vector<std::vector<berval>> values(changes.size());
    std::vector<std::vector<berval*>> value_ptrs(changes.size());
    std::vector<LDAPMod> mods(changes.size());
    std::vector<LDAPMod*> mod_ptrs;
    for (size_t i = 0; i < changes.size(); ++i) {
      const Modification& c = changes[i];
      for (const auto& v : c.values)
        values[i].push_back(berval{v.size(), const_cast<char*>(v.data())});
      for (auto& bv : values[i]) value_ptrs[i].push_back(&bv);
      value_ptrs[i].push_back(nullptr);
      int op = c.op == Modification::Op::kAdd      ? LDAP_MOD_ADD
               : c.op == Modification::Op::kDelete ? LDAP_MOD_DELETE
                                                   : LDAP_MOD_REPLACE;
      mods[i].mod_op = op | LDAP_MOD_BVALUES;
      mods[i].mod_type = const_cast<char*>(c.attribute.c_str());
      mods[i].mod_bvalues = c.values.empty() ? nullptr : value_ptrs[i].data();
      mod_ptrs.push_back(&mods[i]);
    }
    mod_ptrs.push_back(nullptr);
    const std::string name(dn);
    std::lock_guard lock(mu_);
    if (!ld_) return NewLdapError(kNetworkError, kConnectionClosed);
    int rc = ldap_modify_ext_s(ld_, name.c_str(), mod_ptrs.data(), nullptr, nullptr);
    return rc == LDAP_SUCCESS ? nullptr : RequestError(ld_, rc);
  }

  void Close() override {
    std::lock_guard lock(mu_);
    if (!ld_) return;
    ldap_unbind_ext_s(ld_, nullptr, nullptr);  // also closes the socket
    ld_ = nullptr;
  }

  bool Closed() const override {
    std::lock_guard lock(mu_);
    return ld_ == nullptr;
  }

 private:
  mutable std::mutex mu_;
  LDAP* ld_;
};

Err NetworkError(std::string detail) { return NewLdapError(kNetworkError, std::move(detail)); }

// The transport beneath libldap: the TLS stream, with the bytes read from it but not yet taken.
// Reads take whole TLS records, so nothing decrypted waits inside OpenSSL while libldap polls
// the socket; what waits here is announced through LBER_SB_OPT_DATA_READY.
struct Transport {
  std::unique_ptr<platform::TlsStream> stream;
  std::string buf;
  size_t off = 0;
};

constexpr size_t kRecordSize = 16 * 1024 + 256;
constexpr platform::Deadline kNoDeadline = platform::Deadline::max();

Transport* TransportOf(Sockbuf_IO_Desc* d) { return static_cast<Transport*>(d->sbiod_pvt); }

int TransportSetup(Sockbuf_IO_Desc* d, void* arg) {
  d->sbiod_pvt = arg;
  return 0;
}

int TransportRemove(Sockbuf_IO_Desc* d) {
  delete TransportOf(d);
  d->sbiod_pvt = nullptr;
  return 0;
}

int TransportCtrl(Sockbuf_IO_Desc* d, int opt, void*) {
  Transport* t = TransportOf(d);
  if (opt == LBER_SB_OPT_DATA_READY) return t && t->off < t->buf.size() ? 1 : 0;
  return 0;
}

ber_slen_t TransportRead(Sockbuf_IO_Desc* d, void* buf, ber_len_t len) {
  Transport* t = TransportOf(d);
  if (!t || !t->stream) {
    errno = EBADF;
    return -1;
  }
  if (t->off == t->buf.size()) {
    t->buf.resize(kRecordSize);
    t->off = 0;
    auto got = t->stream->Read(t->buf.data(), t->buf.size(), kNoDeadline);
    t->buf.resize(got ? *got : 0);
    if (!got) {
      errno = ECONNRESET;
      return -1;
    }
    if (*got == 0) return 0;
  }
  size_t n = std::min<size_t>(len, t->buf.size() - t->off);
  std::memcpy(buf, t->buf.data() + t->off, n);
  t->off += n;
  return static_cast<ber_slen_t>(n);
}

ber_slen_t TransportWrite(Sockbuf_IO_Desc* d, void* buf, ber_len_t len) {
  Transport* t = TransportOf(d);
  if (!t || !t->stream) {
    errno = EBADF;
    return -1;
  }
  if (t->stream->Write(std::string_view(static_cast<const char*>(buf), len), kNoDeadline)) {
    errno = EPIPE;
    return -1;
  }
  return static_cast<ber_slen_t>(len);
}

int TransportClose(Sockbuf_IO_Desc* d) {
  if (Transport* t = TransportOf(d)) t->stream.reset();  // closes the socket
  return 0;
}

Sockbuf_IO kTransportIo = {TransportSetup, TransportRemove, TransportCtrl,
                           TransportRead,  TransportWrite,  TransportClose};

// The trust pool as a file for OpenSSL: an anonymous memory file, read during the handshake
// and closed with this object.
class PoolFile {
 public:
  explicit PoolFile(const TrustPool& pool) {
    fd_ = ::memfd_create("qldap-ca", MFD_CLOEXEC);
    if (fd_ < 0) return;
    const std::string& pem = pool.pem();
    for (size_t done = 0; done < pem.size();) {
      ssize_t n = ::write(fd_, pem.data() + done, pem.size() - done);
      if (n <= 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
      done += static_cast<size_t>(n);
    }
  }
  ~PoolFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
};

platform::Result<std::shared_ptr<Conn>> RealDial(std::string_view address,
                                                 const DialOptions& options) {
  InitLibrary();
  const platform::Deadline deadline = platform::Clock::now() + options.timeout;
  auto hp = platform::SplitHostPort(address);
  if (!hp) return Fail(NetworkError("dial tcp: " + hp.error()->Error()));
  PoolFile ca(options.pool);
  if (!ca.ok()) return Fail(NetworkError("tls: trust pool: " + platform::ErrnoText(errno)));
  auto fd = platform::TcpDial(hp->first, hp->second, options.timeout);
  if (!fd) return Fail(NetworkError(fd.error()->Error()));
  const int sock = *fd;
  if (options.pool.size() == 0) {
    ::close(sock);
    return Fail(NetworkError("tls: the trust pool holds no certificate"));
  }
  platform::TlsClientConfig config;
  config.ca_file = ca.path();
  config.min_version = options.min_version;
  config.max_version = options.max_version;
  config.server_name = options.server_name;
  auto stream = platform::TlsStream::Handshake(sock, config, deadline);  // owns sock now
  if (!stream) return Fail(NetworkError(stream.error()->Error()));
  LDAP* ld = nullptr;
  if (ldap_init_fd(sock, LDAP_PROTO_EXT, nullptr, &ld) != LDAP_SUCCESS || !ld)
    return Fail(NetworkError("ldap: cannot set up the connection"));
  auto conn = std::make_shared<LdapConn>(ld);  // unbinds ld when it goes
  Sockbuf* sb = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || !sb)
    return Fail(NetworkError("ldap: cannot set up the connection"));
  auto* transport = new Transport{std::move(*stream), {}, 0};
  if (ber_sockbuf_add_io(sb, &kTransportIo, LBER_SBIOD_LEVEL_PROVIDER, transport) != 0) {
    delete transport;
    return Fail(NetworkError("ldap: cannot set up the connection"));
  }
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  ldap_set_option(ld, LDAP_OPT_RESTART, LDAP_OPT_ON);
  // Searches have no size or time limit and requests no time-out, whatever ldap.conf says.
  int never = LDAP_DEREF_NEVER, unlimited = 0;
  ldap_set_option(ld, LDAP_OPT_DEREF, &never);
  ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &unlimited);
  ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &unlimited);
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, nullptr);
  return std::shared_ptr<Conn>(std::move(conn));
}

std::mutex& DialerMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

Dialer& TestDialer() {
  static Dialer* d = new Dialer;
  return *d;
}

}  // namespace

platform::Result<std::shared_ptr<Conn>> Dial(std::string_view address, const DialOptions& options) {
  Dialer dialer;
  {
    std::lock_guard lock(DialerMu());
    dialer = TestDialer();
  }
  return dialer ? dialer(address, options) : RealDial(address, options);
}

platform::Result<std::shared_ptr<Conn>> DialReal(std::string_view address,
                                                 const DialOptions& options) {
  return RealDial(address, options);
}

void SetDialerForTest(Dialer dialer) {
  std::lock_guard lock(DialerMu());
  TestDialer() = std::move(dialer);
}

}  // namespace qldap
