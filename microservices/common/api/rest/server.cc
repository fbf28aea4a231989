#include "microservices/common/api/rest/server.h"

// The listener: event loops over Asio, TLS through OpenSSL on the connections' own buffers,
// requests read by RequestParser.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "microservices/common/api/rest/reply.h"
#include "microservices/common/api/rest/request_parser.h"
#include "shared/platform/os.h"
#include "shared/platform/timefmt.h"
#include "shared/qlog/qlog.h"
#include "shared/tlscipher/tlscipher.h"

namespace rest {

namespace net = boost::asio;
using tcp = net::ip::tcp;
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
      return platform::Fail(
          platform::NewError("listen tcp " + addr + ": address " + port + ": invalid port"));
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

// ---------------------------------------------------------------------------------------------
// TLS over the connection's own buffers: a BIO that reads the bytes the connection received and
// collects the bytes OpenSSL sends, so that the socket is read and written only by the event
// loop and a connection holds no buffer while it is idle.

struct Wire {
  std::string in;          // received, not yet taken by OpenSSL
  std::size_t in_off = 0;  // bytes of `in` already taken
  std::string out;         // to be sent
  bool eof = false;        // the peer will send no more
};

int WireWrite(BIO* b, const char* data, int len) {
  auto* w = static_cast<Wire*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  w->out.append(data, static_cast<std::size_t>(len));
  return len;
}

int WireRead(BIO* b, char* data, int len) {
  auto* w = static_cast<Wire*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  std::size_t have = w->in.size() - w->in_off;
  if (have == 0) {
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

// The text of the first OpenSSL error of the thread's queue, as handshake failures are logged.
std::string HandshakeErrorText() {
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

// The number of CPUs this process may run on.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return CPU_COUNT(&set);
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Event loops. Each loop is an io_context that exactly one thread runs at a time. Handlers run
// on the loop's thread; one that is still running when the monitor looks twice (it blocks in a
// program, a database or a directory call) has its loop taken over by another thread, so the
// loop's other connections go on at once, and the handler's thread leaves the loop when it is
// done. A fast handler therefore costs no thread switch, and a slow one stalls nobody.

class Conn;

struct Loop {
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  // Makes the loop's reactor at once (its descriptors are taken at start-up, not when the
  // process may have none left).
  net::steady_timer reactor_made{ioc};
  // (epoch << 1) | running-a-handler. The epoch names the thread that runs the loop.
  std::atomic<std::uint64_t> owner{0};
  std::atomic<std::uint64_t> handlers_begun{0};
  // The monitor's last look.
  std::uint64_t seen_owner = 0;
  std::uint64_t seen_begun = 0;
  // The kept log lines of the handler running on the loop, for the monitor to flush when it
  // takes the loop over.
  std::atomic<std::shared_ptr<qlog::DeferredLines>> handler_lines;
  // Log lines of requests whose replies wait until the lines are written (see Conn::Respond),
  // and the connections whose replies wait; the loop's thread alone touches them.
  std::string pending_lines;
  std::vector<std::shared_ptr<Conn>> pending_replies;
  // A buffer for reading from the loop's sockets, shared: only the loop's thread reads.
  std::unique_ptr<char[]> scratch{new char[kScratchBytes]};
  static constexpr std::size_t kScratchBytes = 64 << 10;
};

// Threads that wait to take over a loop; one that has waited for kIdleThread ends.
class Runners {
 public:
  explicit Runners(std::function<void(Loop&, std::uint64_t)> run) : run_(std::move(run)) {}

  // Starts a thread that runs the loop as the given epoch's owner.
  void StartNow(Loop& loop, std::uint64_t epoch) {
    auto* seat = new Seat();
    seat->loop = &loop;
    seat->epoch = epoch;
    std::thread([this, seat] { Serve(seat); }).detach();
  }

  // A thread ready to be given a loop: a waiting one, or a new one. Null when no thread can be
  // had.
  struct Seat;
  Seat* Take() {
    {
      std::lock_guard lock(mu_);
      if (!waiting_.empty()) {
        Seat* s = waiting_.back();
        waiting_.pop_back();
        s->taken = true;
        return s;
      }
    }
    auto* seat = new Seat{};
    seat->taken = true;
    try {
      std::thread([this, seat] { Serve(seat); }).detach();
    } catch (const std::system_error&) {
      delete seat;
      return nullptr;
    }
    return seat;
  }
  void Give(Seat* s, Loop& loop, std::uint64_t epoch) {
    std::lock_guard lock(mu_);
    s->loop = &loop;
    s->epoch = epoch;
    s->cv.notify_one();
  }
  // A thread taken but not needed after all.
  void Return(Seat* s) {
    std::lock_guard lock(mu_);
    s->taken = false;
    waiting_.push_back(s);
    s->cv.notify_one();
  }

  struct Seat {
    Loop* loop = nullptr;
    std::uint64_t epoch = 0;
    bool taken = false;
    std::condition_variable cv;
  };

 private:
  static constexpr auto kIdleThread = std::chrono::seconds(2);

  void Serve(Seat* seat) {
    for (;;) {
      Loop* loop = nullptr;
      std::uint64_t epoch = 0;
      {
        std::unique_lock lock(mu_);
        while (!seat->loop) {
          if (seat->cv.wait_for(lock, kIdleThread) == std::cv_status::timeout && !seat->loop &&
              !seat->taken) {
            std::erase(waiting_, seat);
            lock.unlock();
            delete seat;
            return;
          }
        }
        loop = std::exchange(seat->loop, nullptr);
        epoch = seat->epoch;
        seat->taken = false;
      }
      run_(*loop, epoch);
      std::lock_guard lock(mu_);
      waiting_.push_back(seat);
    }
  }

  std::function<void(Loop&, std::uint64_t)> run_;
  std::mutex mu_;
  std::vector<Seat*> waiting_;
};

class Conn;

struct Server::Impl {
  ServerConfig config;
  int listen_fd = -1;
  SSL_CTX* tls = nullptr;
  std::vector<std::unique_ptr<Loop>> loops;
  std::unique_ptr<Runners> runners;
  std::atomic<std::size_t> next_loop{0};
  // Accepted connections that could not be set up (each was closed at once).
  std::atomic<std::uint64_t> setup_failures{0};
  // Connection parameters derived from the configuration.
  std::optional<std::chrono::nanoseconds> handshake_timeout, header_timeout, idle_timeout,
      read_timeout, write_timeout;

  ~Impl() {
    if (tls) SSL_CTX_free(tls);
  }

  platform::Err LoadTLS();
  static platform::Err LoadClientCAs(SSL_CTX* c, const std::vector<std::string>& cas);
  void StartLoops();
  void RunLoop(Loop& loop, std::uint64_t epoch);
  void Monitor();
  void StartConnection(Loop& loop, int fd, std::string remote);
  void SetupFailed(int fd, const std::string& remote, const std::string& why);

  // The loop's handler bracket: Begin on the loop's thread before a handler, End after it.
  // End tells whether the thread still runs the loop (false: another thread took it over).
  static std::uint64_t BeginHandler(Loop& loop) {
    std::uint64_t w = loop.owner.load(std::memory_order_relaxed);
    loop.handlers_begun.fetch_add(1, std::memory_order_relaxed);
    loop.owner.store(w | 1, std::memory_order_release);
    return w;
  }
  static bool EndHandler(Loop& loop, std::uint64_t w) {
    std::uint64_t busy = w | 1;
    return loop.owner.compare_exchange_strong(busy, w, std::memory_order_acq_rel);
  }
};

void Server::Impl::RunLoop(Loop& loop, std::uint64_t epoch) {
  for (;;) {
    try {
      loop.ioc.run_one();
    } catch (const std::exception& e) {
      LogStderr(std::string("http: event loop: ") + e.what());
    } catch (...) {
      LogStderr("http: event loop: unknown exception");
    }
    if ((loop.owner.load(std::memory_order_acquire) >> 1) != epoch) return;
  }
}

void Server::Impl::Monitor() {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    std::this_thread::sleep_for(pause);
    bool busy = false;
    for (auto& l : loops) {
      std::uint64_t w = l->owner.load(std::memory_order_acquire);
      std::uint64_t begun = l->handlers_begun.load(std::memory_order_relaxed);
      if (w & 1) {
        busy = true;
        // The same handler as at the last look: its thread is held up; another takes over.
        if (w == l->seen_owner && begun == l->seen_begun) {
          if (Runners::Seat* seat = runners->Take()) {
            std::uint64_t next = ((w >> 1) + 1) << 1;
            if (l->owner.compare_exchange_strong(w, next, std::memory_order_acq_rel)) {
              runners->Give(seat, *l, next >> 1);
              w = next;
              // The held-up handler's lines so far, and its later ones, go out now.
              if (auto lines = l->handler_lines.load()) qlog::FlushDeferred(*lines);
            } else {
              runners->Return(seat);
            }
          }
        }
      }
      l->seen_owner = w;
      l->seen_begun = begun;
    }
    // Looks often while handlers run, seldom while none does.
    pause =
        busy ? std::chrono::milliseconds(1) : std::min(pause * 2, std::chrono::milliseconds(16));
  }
}

void Server::Impl::StartLoops() {
  if (!loops.empty()) return;
  runners = std::make_unique<Runners>([this](Loop& l, std::uint64_t e) { RunLoop(l, e); });
  const int n = UsableCores();
  for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<Loop>());
  for (auto& l : loops) runners->StartNow(*l, 0);
  std::thread([this] { Monitor(); }).detach();
}

void Server::Impl::SetupFailed(int fd, const std::string& remote, const std::string& why) {
  ::close(fd);
  std::uint64_t n = setup_failures.fetch_add(1) + 1;
  LogStderr("http: cannot serve " + remote + ": " + why + " (" + std::to_string(n) +
            " connections not set up)");
}

// ---------------------------------------------------------------------------------------------
// One connection: the TLS handshake, then its requests one after another, each a chain of
// operations on its loop. One timer keeps the deadline of whatever the connection waits for.

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl& server, Loop& loop, tcp::socket sock, SSL* ssl, std::string remote)
      : server_(server),
        loop_(loop),
        sock_(std::move(sock)),
        timer_(loop.ioc),
        ssl_(ssl),
        remote_(std::move(remote)) {
    BIO* bio = BIO_new(WireMethod());
    BIO_set_data(bio, &wire_);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_accept_state(ssl_);
  }
  ~Conn() { SSL_free(ssl_); }

  void Start() {
    SetDeadline(After(server_.handshake_timeout));
    Handshake();
  }

 private:
  using Step = void (Conn::*)();
  static constexpr Clock::time_point kNever = Clock::time_point::max();
  // Plain text written per TLS write, so the bytes to send stay small.
  static constexpr std::size_t kWriteChunk = 64 << 10;

  static Clock::time_point After(std::optional<std::chrono::nanoseconds> d) {
    if (!d) return kNever;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(*d);
  }

  // The deadline of what the connection now waits for. The timer is moved only when the new
  // deadline comes before the one it is set for; otherwise it finds the later one when it
  // fires and waits again.
  void SetDeadline(Clock::time_point t) {
    deadline_ = t;
    if (t < armed_) Arm(t);
  }
  void Arm(Clock::time_point t) {
    armed_ = t;
    timer_.expires_at(t);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec != net::error::operation_aborted) self->OnTimer();
    });
  }
  void OnTimer() {
    armed_ = kNever;
    if (closed_) return;
    if (Clock::now() >= deadline_) {
      timed_out_ = true;
      boost::system::error_code ignored;
      sock_.cancel(ignored);
      return;
    }
    if (deadline_ != kNever) Arm(deadline_);
  }

  // Waits until the socket is readable or writable, then runs next; a failed or cancelled
  // wait (the deadline passed) ends the connection.
  void Wait(tcp::socket::wait_type what, Step next) {
    if (timed_out_) return Abort();
    sock_.async_wait(what, [self = shared_from_this(), next](const boost::system::error_code& ec) {
      if (ec) return self->Abort();
      (self.get()->*next)();
    });
  }

  // Moves received bytes into the wire. Returns true when some arrived or the peer closed (see
  // wire_.eof), false when none are there yet.
  bool Receive() {
    char* buf = loop_.scratch.get();
    for (;;) {
      ssize_t n = ::recv(sock_.native_handle(), buf, Loop::kScratchBytes, 0);
      if (n > 0) {
        wire_.in.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) {
        wire_.eof = true;
        return true;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      wire_.eof = true;
      return true;
    }
  }

  enum class Sent { kAll, kWaiting, kFailed };
  // Sends what the wire holds as far as the socket takes it; on kWaiting, next runs once the
  // rest has gone, on kFailed the connection has been ended.
  Sent SendSome(Step next) {
    while (!wire_.out.empty()) {
      ssize_t n = ::send(sock_.native_handle(), wire_.out.data(), wire_.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        wire_.out.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pending_send_next_ = next;
        Wait(tcp::socket::wait_write, &Conn::ResumeSend);
        return Sent::kWaiting;
      }
      Abort();
      return Sent::kFailed;
    }
    std::string().swap(wire_.out);
    return Sent::kAll;
  }
  // Sends what the wire holds, then runs next.
  void Send(Step next) {
    if (SendSome(next) == Sent::kAll) (this->*next)();
  }
  void ResumeSend() { Send(pending_send_next_); }

  void Handshake() {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      handshaken_ = true;
      client_cert_verified_ = ClientCertVerified(ssl_);
      whole_deadline_ = After(server_.read_timeout);
      SetDeadline(After(server_.header_timeout));
      return Send(&Conn::ReadRequest);  // the session tickets
    }
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ) {
      if (!wire_.out.empty()) return Send(&Conn::Handshake);
      if (wire_.eof) return Abort();
      if (Receive()) return Handshake();
      return Wait(tcp::socket::wait_read, &Conn::ReceiveThenHandshake);
    }
    if (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_HTTP_REQUEST) {
      ERR_clear_error();
      // A plain HTTP request on the TLS port is answered in plain HTTP.
      wire_.out =
          "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
      SetDeadline(Clock::now() + std::chrono::seconds(1));
      return Send(&Conn::CloseNow);
    }
    // A client that simply goes away is no handshake error.
    if (err == SSL_ERROR_SSL &&
        ERR_GET_REASON(ERR_peek_error()) != SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      LogStderr("http: TLS handshake error from " + remote_ + ": " + HandshakeErrorText());
    }
    ERR_clear_error();
    // The alert, if any.
    if (!wire_.out.empty()) {
      SetDeadline(Clock::now() + std::chrono::seconds(1));
      return Send(&Conn::CloseNow);
    }
    CloseNow();
  }
  void ReceiveThenHandshake() {
    Receive();
    Handshake();
  }

  // Parses what has arrived; reads more until the request is complete.
  void ReadRequest() {
    if (!parser_) {
      parser_ = std::make_unique<RequestParser>(server_.config.max_header_bytes,
                                                server_.config.max_body_bytes);
    }
    for (;;) {
      std::size_t used = 0;
      RequestParser::Step step = parser_->Put(std::string_view(app_in_).substr(app_off_), &used);
      app_off_ += used;
      if (app_off_ == app_in_.size()) {
        app_in_.clear();
        app_off_ = 0;
      }
      switch (step) {
        case RequestParser::Step::kHeader:
          SetDeadline(whole_deadline_);
          if (parser_->expects_continue()) {
            SetDeadline(After(server_.write_timeout));
            return WriteApp("HTTP/1.1 100 Continue\r\n\r\n", &Conn::AfterContinue);
          }
          continue;
        case RequestParser::Step::kDone:
          return Dispatch();
        case RequestParser::Step::kRefused:
          return Refuse(parser_->refusal());
        case RequestParser::Step::kNeedMore:
          break;
      }
      if (!ReadApp()) return;
    }
  }
  void AfterContinue() {
    SetDeadline(whole_deadline_);
    ReadRequest();
  }

  // Decrypts what the wire holds into app_in_. True when bytes were added; false when the
  // connection waits for more (ReadRequest runs again once they come) or has ended.
  bool ReadApp() {
    for (;;) {
      char* buf = loop_.scratch.get();
      ERR_clear_error();
      int n = SSL_read(ssl_, buf, static_cast<int>(Loop::kScratchBytes));
      if (n > 0) {
        app_in_.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      int err = SSL_get_error(ssl_, n);
      ERR_clear_error();
      if (err != SSL_ERROR_WANT_READ || wire_.eof) {
        CloseNow();
        return false;
      }
      if (!wire_.out.empty()) {  // a reply OpenSSL owes the peer (a key update)
        Send(&Conn::ReadRequest);
        return false;
      }
      if (!Receive()) {
        Wait(tcp::socket::wait_read, &Conn::ReceiveThenRead);
        return false;
      }
    }
  }
  void ReceiveThenRead() {
    Receive();
    ReadRequest();
  }

  void Dispatch() {
    Request& req = parser_->request();
    req.remote_addr = remote_;
    req.client_cert_verified = client_cert_verified_;
    req.client_gone = [fd = sock_.native_handle()] {
      pollfd p{fd, POLLRDHUP, 0};
      return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    };
    SetDeadline(kNever);
    writer_.emplace(req.method, parser_->http11());
    // The request's log lines are written together, before its reply goes out.
    loop_.handler_lines.store(qlog::BeginDeferring());
    const std::uint64_t owner = Server::Impl::BeginHandler(loop_);
    bool threw = false;
    try {
      server_.config.handler(*writer_, req);
    } catch (const std::exception& e) {
      LogStderr("http: panic serving " + remote_ + ": " + e.what());
      threw = true;
    } catch (...) {
      LogStderr("http: panic serving " + remote_ + ": unknown exception");
      threw = true;
    }
    const bool still_owner = Server::Impl::EndHandler(loop_, owner);
    if (still_owner) loop_.handler_lines.store(nullptr);
    // Written before the reply goes out: by this thread when the loop has gone on without it,
    // else together with the lines of the loop's other requests of the moment.
    lines_ = qlog::TakeDeferred();
    if (!still_owner || threw) {
      qlog::WriteLines(lines_);
      lines_.clear();
    }
    Step next = threw ? &Conn::Abort : &Conn::Respond;
    if (still_owner) return (this->*next)();
    // The loop went on without this thread: the reply is the loop's to send.
    net::post(loop_.ioc, [self = shared_from_this(), next] { (self.get()->*next)(); });
  }

  void Respond() {
    keep_alive_ = parser_->keep_alive() && !writer_->handler_closes();
    std::string bytes = writer_->Serialize(keep_alive_, std::chrono::system_clock::now());
    writer_.reset();
    SetDeadline(After(server_.write_timeout));
    if (lines_.empty()) return WriteApp(std::move(bytes), &Conn::AfterReply);
    // The request logged lines: they are written first, in one write with those of the other
    // requests the loop answers in this round, and then the replies are sent.
    loop_.pending_lines += lines_;
    std::string().swap(lines_);
    app_out_ = std::move(bytes);
    app_out_off_ = 0;
    after_write_ = &Conn::AfterReply;
    if (loop_.pending_replies.empty()) {
      net::post(loop_.ioc, [&loop = loop_] { WriteLoggedReplies(loop); });
    }
    loop_.pending_replies.push_back(shared_from_this());
  }

 public:
  static void WriteLoggedReplies(Loop& loop) {
    qlog::WriteLines(loop.pending_lines);
    loop.pending_lines.clear();
    std::vector<std::shared_ptr<Conn>> waiting = std::move(loop.pending_replies);
    loop.pending_replies.clear();
    for (auto& c : waiting) {
      if (!c->closed_) c->WriteMore();
    }
  }

 private:
  void AfterReply() {
    if (!keep_alive_) return Close(false);
    parser_->Reset();
    whole_deadline_ = After(server_.read_timeout);
    if (app_off_ < app_in_.size()) {  // the next request has begun to arrive
      SetDeadline(After(server_.header_timeout));
      // Through the loop, so that a long run of pipelined requests does not nest.
      return net::post(loop_.ioc, [self = shared_from_this()] { self->ReadRequest(); });
    }
    // Idle: nothing held but the TLS state.
    std::string().swap(app_in_);
    app_off_ = 0;
    if (wire_.in.empty()) std::string().swap(wire_.in);
    SetDeadline(After(server_.idle_timeout));
    if (SSL_pending(ssl_) > 0 || !wire_.in.empty()) return NextRequestArrived();
    Wait(tcp::socket::wait_read, &Conn::ReceiveThenNext);
  }
  void ReceiveThenNext() {
    Receive();
    NextRequestArrived();
  }
  void NextRequestArrived() {
    whole_deadline_ = After(server_.read_timeout);
    SetDeadline(After(server_.header_timeout));
    ReadRequest();
  }

  // Writes plain text through TLS, then runs next.
  void WriteApp(std::string text, Step next) {
    app_out_ = std::move(text);
    app_out_off_ = 0;
    after_write_ = next;
    WriteMore();
  }
  void WriteMore() {
    while (app_out_off_ < app_out_.size()) {
      std::size_t n = std::min(kWriteChunk, app_out_.size() - app_out_off_);
      ERR_clear_error();
      int r = SSL_write(ssl_, app_out_.data() + app_out_off_, static_cast<int>(n));
      if (r <= 0) {
        ERR_clear_error();
        return Abort();
      }
      app_out_off_ += static_cast<std::size_t>(r);
      if (wire_.out.size() >= kWriteChunk && SendSome(&Conn::WriteMore) != Sent::kAll) return;
    }
    std::string().swap(app_out_);
    app_out_off_ = 0;
    Send(after_write_);
  }

  // Refuses the request: its reply, then the connection closes after the peer has had time to
  // read it.
  void Refuse(const std::string& reply) {
    SetDeadline(After(FirstPositive({server_.config.write_timeout, std::chrono::seconds(10)})));
    WriteApp(reply, &Conn::CloseDraining);
  }
  void CloseDraining() { Close(true); }

  // Ends the connection in order: close_notify, and with drain, the peer's remaining bytes
  // read and dropped first so that it reads the reply instead of a reset.
  void Close(bool drain) {
    drain_ = drain;
    if (handshaken_ && !timed_out_) {
      SSL_set_shutdown(ssl_, SSL_RECEIVED_SHUTDOWN);
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
      SetDeadline(Clock::now() + std::chrono::seconds(1));
      return Send(&Conn::AfterShutdown);
    }
    CloseNow();
  }
  void AfterShutdown() {
    if (!drain_) return CloseNow();
    boost::system::error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    drain_until_ = Clock::now() + kDrainLimit;
    Drain();
  }
  void Drain() {
    char* buf = loop_.scratch.get();
    for (;;) {
      ssize_t n = ::recv(sock_.native_handle(), buf, Loop::kScratchBytes, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Clock::now() < drain_until_) {
        SetDeadline(std::min(drain_until_, Clock::now() + kDrainPause));
        return Wait(tcp::socket::wait_read, &Conn::Drain);
      }
      return CloseNow();
    }
  }

  // A failed read or write, a deadline that passed, or a handler that threw: no more bytes are
  // exchanged.
  void Abort() {
    if (closed_) return;
    if (timed_out_ || !handshaken_) return CloseNow();
    // One attempt at close_notify, never waited for.
    SSL_set_shutdown(ssl_, SSL_RECEIVED_SHUTDOWN);
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
    if (!wire_.out.empty()) {
      (void)::send(sock_.native_handle(), wire_.out.data(), wire_.out.size(), MSG_NOSIGNAL);
    }
    CloseNow();
  }

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    timer_.cancel();
    sock_.close(ignored);
  }

  Server::Impl& server_;
  Loop& loop_;
  tcp::socket sock_;
  net::steady_timer timer_;
  SSL* ssl_;
  const std::string remote_;
  Wire wire_;
  Clock::time_point deadline_ = kNever;
  Clock::time_point armed_ = kNever;
  Clock::time_point whole_deadline_ = kNever;
  Clock::time_point drain_until_ = kNever;
  bool handshaken_ = false;
  bool client_cert_verified_ = false;
  bool timed_out_ = false;
  bool closed_ = false;
  bool keep_alive_ = false;
  bool drain_ = false;
  std::unique_ptr<RequestParser> parser_;
  std::optional<ReplyWriter> writer_;
  std::string app_in_;  // decrypted, not yet parsed
  std::size_t app_off_ = 0;
  std::string app_out_;  // plain text being written
  std::size_t app_out_off_ = 0;
  Step after_write_ = nullptr;
  Step pending_send_next_ = nullptr;
  std::string lines_;  // the request's log lines, until they are written
};

void Server::Impl::StartConnection(Loop& loop, int fd, std::string remote) {
  SSL* ssl = SSL_new(tls);
  if (!ssl) return SetupFailed(fd, remote, OpenSSLErrorText());
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  tcp::socket sock(loop.ioc);
  boost::system::error_code ec;
  sock.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    SSL_free(ssl);
    return SetupFailed(fd, remote, ec.message());
  }
  std::shared_ptr<Conn> conn;
  try {
    conn = std::make_shared<Conn>(*this, loop, std::move(sock), ssl, std::move(remote));
  } catch (const std::bad_alloc&) {
    // The socket object closed the descriptor as it went.
    setup_failures.fetch_add(1);
    SSL_free(ssl);
    LogStderr("http: cannot serve a connection: out of memory");
    return;
  }
  conn->Start();
}

platform::Err Server::Impl::LoadTLS() {
  SSL_CTX* c = SSL_CTX_new(TLS_server_method());
  if (!c) return platform::NewError("tls: " + OpenSSLErrorText());
  tls = c;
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
  // Idle connections hold no record buffers.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  // Resumption by ticket alone, one ticket per handshake: no session cache grows with the
  // number of clients.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(c, 1);
  if (platform::Err err = LoadClientCAs(c, t.client_cas)) return err;
  SSL_CTX_set_alpn_select_cb(c, SelectAlpn, nullptr);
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

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
}

// A server that has listened runs until the process ends; its loops are never stopped.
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
  impl_->StartLoops();
  return bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

platform::Err Server::ServeTLS() {
  Impl& s = *impl_;
  if (s.listen_fd < 0) return platform::NewError("http: Server closed");
  if (platform::Err err = s.LoadTLS()) return err;
  const ServerConfig& c = s.config;
  s.handshake_timeout = HandshakeTimeout(c);
  s.header_timeout = FirstPositive({c.read_header_timeout, c.read_timeout});
  s.idle_timeout = FirstPositive({c.idle_timeout, c.read_timeout});
  s.read_timeout = FirstPositive({c.read_timeout});
  s.write_timeout = FirstPositive({c.write_timeout});
  s.StartLoops();
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(s.listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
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
      return platform::NewError("accept tcp: " + platform::ErrnoText(e));
    }
    backoff = std::chrono::milliseconds(0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    Loop& loop = *s.loops[s.next_loop.fetch_add(1, std::memory_order_relaxed) % s.loops.size()];
    std::string remote = AddrText(peer);
    try {
      net::post(loop.ioc, [&s, &loop, fd, remote]() mutable {
        s.StartConnection(loop, fd, std::move(remote));
      });
    } catch (const std::exception& e) {
      s.SetupFailed(fd, remote, e.what());
    }
  }
}

platform::Err Server::ListenAndServeTLS() {
  if (auto port = Listen(); !port) return port.error();
  return ServeTLS();
}

}  // namespace rest
