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

#include "shared/platform/net/tls_client.h"
#include "shared/platform/os/caller.h"
#include "shared/platform/os/fd.h"
#include "shared/platform/os/hook.h"
#include "shared/platform/os/os.h"
#include "shared/platform/text/quote.h"
#include "shared/qldap/conn.h"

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

// Owning handles for what libldap allocates for the caller: each is freed with the matching
// call when it goes out of scope, on every path, a throwing one included.
struct LdapFree {
  void operator()(LDAPMessage* p) const { ldap_msgfree(p); }
  void operator()(char* p) const { ldap_memfree(p); }
  void operator()(berval** p) const { ldap_value_free_len(p); }
  void operator()(BerElement* p) const { ber_free(p, 0); }  // the buffer belongs to the entry
};
template <class T>
using LdapPtr = std::unique_ptr<T, LdapFree>;
using MessagePtr = LdapPtr<LDAPMessage>;
using LdapText = LdapPtr<char>;
using ValuesPtr = LdapPtr<berval*>;
using BerPtr = LdapPtr<BerElement>;

std::string Diagnostic(LDAP* ld) {
  char* msg = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &msg) != LDAP_OPT_SUCCESS) return "";
  const LdapText owned(msg);
  return owned ? owned.get() : "";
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

Err NetworkError(std::string detail) { return NewLdapError(kNetworkError, std::move(detail)); }

// How often a dial or a request looks whether the client of its caller has gone.
constexpr auto kCallerCheck = std::chrono::seconds(1);

// The end of a dial or request whose caller's client has gone.
Err CallerLeft(std::string_view what) {
  return NetworkError("ldap: " + std::string(what) + ": the client of the request has gone");
}

// "60s", "1.5s", "300ms": the time-out as the error texts name it.
std::string DurationText(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string frac = std::to_string(ms % 1000 + 1000).substr(1);
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

// The transport beneath libldap: the TLS stream, with the bytes read from it but not yet taken.
// Reads take whole TLS records, so nothing decrypted waits inside OpenSSL while libldap polls
// the socket; what waits here is announced through LBER_SB_OPT_DATA_READY. Reads and writes
// give up at the deadline of the request being served.
struct Transport {
  std::unique_ptr<platform::TlsStream> stream;
  std::string buf;
  size_t off = 0;
  platform::Deadline deadline = platform::Deadline::max();
  bool timed_out = false;  // a read or write of the current request reached the deadline
};

class LdapConn final : public Conn {
 public:
  LdapConn(LDAP* ld, std::chrono::milliseconds timeout) : ld_(ld), timeout_(timeout) {}
  ~LdapConn() override { Close(); }

  // The transport that ld's socket buffer owns; it goes with ld.
  void Attach(Transport* transport) { transport_ = transport; }

  Err Bind(std::string_view dn, std::string_view password) override {
    if (HasNul(dn)) return BadParameter();
    const std::string name(dn);
    berval cred{password.size(), const_cast<char*>(password.data())};
    std::lock_guard lock(mu_);
    auto res = Exchange("bind", [&](int* msgid) {
      return ldap_sasl_bind(ld_, name.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, msgid);
    });
    if (!res) return res.error();
    return ResultOf(res->get());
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
    auto res = Exchange("search", [&](int* msgid) {
      return ldap_search_ext(ld_, b.c_str(), LDAP_SCOPE_BASE, f.c_str(), attrs.data(), 0, nullptr,
                             nullptr, nullptr, 0, msgid);
    });
    if (!res) return Fail(res.error());
    LDAPMessage* chain = res->get();
    if (Err err = ResultOf(chain)) return Fail(err);
    std::vector<Entry> out;
    for (LDAPMessage* e = ldap_first_entry(ld_, chain); e; e = ldap_next_entry(ld_, e)) {
      Entry entry;
      if (const LdapText dn{ldap_get_dn(ld_, e)}) entry.dn = dn.get();
      BerElement* ber_out = nullptr;
      LdapText name{ldap_first_attribute(ld_, e, &ber_out)};
      const BerPtr ber(ber_out);
      for (; name; name.reset(ldap_next_attribute(ld_, e, ber.get()))) {
        Attribute attr{name.get(), {}};
        if (const ValuesPtr vals{ldap_get_values_len(ld_, e, name.get())}) {
          for (berval** v = vals.get(); *v; ++v)
            attr.values.emplace_back((*v)->bv_val, (*v)->bv_len);
        }
        entry.attributes.push_back(std::move(attr));
      }
      out.push_back(std::move(entry));
    }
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
    auto res = Exchange("modify", [&](int* msgid) {
      return ldap_modify_ext(ld_, name.c_str(), mod_ptrs.data(), nullptr, nullptr, msgid);
    });
    if (!res) return res.error();
    return ResultOf(res->get());
  }

  void Close() override {
    std::lock_guard lock(mu_);
    CloseLocked();
  }

  bool Closed() const override {
    std::lock_guard lock(mu_);
    return ld_ == nullptr;
  }

 private:
  // Sends one request through send (which starts it and gives its message id) and waits for its
  // whole answer until the time-out, under mu_. A request that is not answered in time, or whose
  // bytes cannot be written in time, ends the connection.
  //
  // A request made for a caller whose client has gone (platform::CallerGone, looked at once a
  // second) ends too, and so does the connection, for the same reason.
  template <class Send>
  platform::Result<MessagePtr> Exchange(std::string_view what, Send send) {
    if (!ld_ || !transport_) return Fail(NewLdapError(kNetworkError, kConnectionClosed));
    const platform::WaitsEndWithCaller waits_end_with_caller;
    const platform::Deadline deadline = platform::Clock::now() + timeout_;
    transport_->deadline = deadline;
    transport_->timed_out = false;
    int msgid = -1;
    int rc = send(&msgid);
    while (rc == LDAP_SUCCESS) {
      if (platform::CallerGone()) {
        CloseLocked();
        return Fail(CallerLeft(what));
      }
      const auto left = std::max(deadline - platform::Clock::now(), platform::Clock::duration{});
      const auto slice = std::chrono::duration_cast<std::chrono::microseconds>(
          std::min<platform::Clock::duration>(left, kCallerCheck));
      timeval tv{static_cast<time_t>(slice.count() / 1000000),
                 static_cast<suseconds_t>(slice.count() % 1000000)};
      LDAPMessage* res_out = nullptr;
      int got = ldap_result(ld_, msgid, LDAP_MSG_ALL, &tv, &res_out);
      MessagePtr res(res_out);
      if (got > 0 && res) return res;
      if (got < 0) {
        ldap_get_option(ld_, LDAP_OPT_RESULT_CODE, &rc);
        if (rc == LDAP_SUCCESS) rc = LDAP_OTHER;
      } else if (platform::Clock::now() >= deadline) {
        rc = LDAP_TIMEOUT;
      }
    }
    if (platform::CallerGone()) {
      CloseLocked();
      return Fail(CallerLeft(what));
    }
    if (rc == LDAP_TIMEOUT || transport_->timed_out) {
      CloseLocked();
      return Fail(NetworkError("ldap: " + std::string(what) + ": no answer within " +
                               DurationText(timeout_)));
    }
    return Fail(RequestError(ld_, rc));
  }

  // The outcome the directory reported in its answer.
  Err ResultOf(LDAPMessage* res) {
    int code = LDAP_OTHER;
    char* diagnostic_out = nullptr;
    int rc = ldap_parse_result(ld_, res, &code, nullptr, &diagnostic_out, nullptr, nullptr, 0);
    const LdapText diagnostic(diagnostic_out);
    std::string detail = diagnostic ? diagnostic.get() : "";
    if (rc != LDAP_SUCCESS) return RequestError(ld_, rc);
    return code == LDAP_SUCCESS ? nullptr : NewLdapError(code, std::move(detail));
  }

  void CloseLocked() {
    if (!ld_) return;
    // The unbind goes only if it can go at once: a directory that stopped reading holds no one.
    if (transport_) transport_->deadline = platform::Clock::now();
    ldap_unbind_ext_s(ld_, nullptr, nullptr);  // also closes the socket and frees the transport
    ld_ = nullptr;
    transport_ = nullptr;
  }

  mutable std::mutex mu_;
  LDAP* ld_;
  Transport* transport_ = nullptr;
  const std::chrono::milliseconds timeout_;
};

constexpr size_t kRecordSize = 16 * 1024 + 256;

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
    auto got = t->stream->Read(t->buf.data(), t->buf.size(), t->deadline);
    t->buf.resize(got ? *got : 0);
    if (!got) {
      t->timed_out = platform::IsTimeout(got.error());
      errno = t->timed_out ? ETIMEDOUT : ECONNRESET;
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
  if (Err err =
          t->stream->Write(std::string_view(static_cast<const char*>(buf), len), t->deadline)) {
    t->timed_out = platform::IsTimeout(err);
    errno = t->timed_out ? ETIMEDOUT : EPIPE;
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
  explicit PoolFile(const TrustPool& pool) : fd_(::memfd_create("qldap-ca", MFD_CLOEXEC)) {
    const std::string& pem = pool.pem();
    for (size_t done = 0; fd_ && done < pem.size();) {
      ssize_t n = ::write(fd_.get(), pem.data() + done, pem.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else {
        fd_.Reset();
      }
    }
  }
  bool ok() const { return fd_.valid(); }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_.get()); }

 private:
  platform::UniqueFd fd_;
};

// The address as the system's resolver will read it: a NUL would cut it short there and dial
// another host than the text names; no other control character belongs in a host name either.
Err CheckAddress(std::string_view address) {
  for (unsigned char c : address)
    if (c < 0x20 || c == 0x7f)
      return NetworkError("dial tcp: address " + platform::Quote(address) +
                          ": control character in address");
  return nullptr;
}

// A port of 1 to 65535 in decimal digits. The resolver itself takes a larger number modulo
// 65536 ("70000" dials 4464), and reads "" as 0.
bool ValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n >= 1 && n <= 65535;
}

// The dial; its waits end early when the caller's client has gone (RealDial).
platform::Result<std::shared_ptr<Conn>> DialWithin(std::string_view address,
                                                   const DialOptions& options) {
  const platform::WaitsEndWithCaller waits_end_with_caller;
  InitLibrary();
  const platform::Deadline deadline = platform::Clock::now() + options.timeout;
  if (Err err = CheckAddress(address)) return Fail(err);
  auto hp = platform::SplitHostPort(address);
  if (!hp) return Fail(NetworkError("dial tcp: " + hp.error()->Error()));
  if (!ValidPort(hp->second))
    return Fail(NetworkError("dial tcp: address " + std::string(address) + ": invalid port"));
  PoolFile ca(options.pool);
  if (!ca.ok()) return Fail(NetworkError("tls: trust pool: " + platform::ErrnoText(errno)));
  auto fd = platform::TcpDial(hp->first, hp->second, options.timeout);
  if (!fd) return Fail(NetworkError(fd.error()->Error()));
  const int sock = fd->get();
  if (options.pool.size() == 0) {
    return Fail(NetworkError("tls: the trust pool holds no certificate"));
  }
  platform::TlsClientConfig config;
  config.ca_file = ca.path();
  config.min_version = options.min_version;
  config.max_version = options.max_version;
  config.server_name = options.server_name;
  auto stream = platform::TlsStream::Handshake(std::move(*fd), config, deadline);
  if (!stream) return Fail(NetworkError(stream.error()->Error()));
  LDAP* ld = nullptr;
  if (ldap_init_fd(sock, LDAP_PROTO_EXT, nullptr, &ld) != LDAP_SUCCESS || !ld)
    return Fail(NetworkError("ldap: cannot set up the connection"));
  auto conn = std::make_shared<LdapConn>(ld, options.timeout);  // unbinds ld when it goes
  Sockbuf* sb = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) != LDAP_OPT_SUCCESS || !sb)
    return Fail(NetworkError("ldap: cannot set up the connection"));
  auto transport = std::make_unique<Transport>();
  transport->stream = std::move(*stream);
  if (ber_sockbuf_add_io(sb, &kTransportIo, LBER_SBIOD_LEVEL_PROVIDER, transport.get()) != 0)
    return Fail(NetworkError("ldap: cannot set up the connection"));
  conn->Attach(transport.release());  // ld's socket buffer owns it from here (TransportRemove)
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  ldap_set_option(ld, LDAP_OPT_RESTART, LDAP_OPT_ON);
  // Searches have no size or time limit, whatever ldap.conf says; the time-out of a request is
  // the connection's own (Exchange).
  int never = LDAP_DEREF_NEVER, unlimited = 0;
  ldap_set_option(ld, LDAP_OPT_DEREF, &never);
  ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &unlimited);
  ldap_set_option(ld, LDAP_OPT_TIMELIMIT, &unlimited);
  ldap_set_option(ld, LDAP_OPT_TIMEOUT, nullptr);
  return std::shared_ptr<Conn>(std::move(conn));
}

platform::Result<std::shared_ptr<Conn>> RealDial(std::string_view address,
                                                 const DialOptions& options) {
  auto conn = DialWithin(address, options);
  if (!conn && platform::CallerGone()) return Fail(CallerLeft("dial"));
  return conn;
}

platform::Hook<Dialer>& TheDialer() {
  static auto* d = new platform::Hook<Dialer>;
  return *d;
}

}  // namespace

platform::Result<std::shared_ptr<Conn>> Dial(std::string_view address, const DialOptions& options) {
  const Dialer dialer = TheDialer().Get();
  return dialer ? dialer(address, options) : RealDial(address, options);
}

platform::Result<std::shared_ptr<Conn>> DialReal(std::string_view address,
                                                 const DialOptions& options) {
  return RealDial(address, options);
}

void SetDialer(Dialer dialer) { TheDialer().Set(std::move(dialer)); }

}  // namespace qldap
