#include "microservices/common/api/listener/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "shared/platform/net/ossl.h"
#include "shared/qlog/qlog.h"

namespace rest {
namespace {

// One TLS connection of a test client; sends a request and reads until the server closes
// or a reply has arrived.
class Client {
 public:
  explicit Client(int port, SSL_SESSION* resume = nullptr) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    // Counts the session tickets that arrive (kept out of the context's own cache, whose end
    // would make them unusable).
    SSL_CTX_set_session_cache_mode(ctx_.get(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx_.get(), [](SSL* ssl, SSL_SESSION*) {
      ++static_cast<Client*>(SSL_get_app_data(ssl))->tickets_;
      return 0;
    });
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // A server that never answers fails the test instead of hanging it.
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_app_data(ssl_.get(), this);
    if (resume) SSL_set_session(ssl_.get(), resume);
    SSL_set_fd(ssl_.get(), fd_);
    ok_ = ok_ && SSL_connect(ssl_.get()) == 1;
  }
  ~Client() {
    ssl_.reset();
    ::close(fd_);
  }
  // Sends the request and reads one whole reply (its body by Content-Length); empty when the
  // connection ends first.
  std::string Ask(const std::string& request) {
    if (!Send(request)) return "";
    return ReadReply();
  }
  // One whole reply (its body by Content-Length); empty when the connection ends first.
  std::string ReadReply() {
    std::string out;
    char buf[4096];
    for (;;) {
      const std::size_t head_end = out.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::size_t cl = out.find("\r\nContent-Length: ");
        if (cl != std::string::npos && cl < head_end &&
            out.size() >= head_end + 4 + std::stoul(out.substr(cl + 18))) {
          return out;
        }
      }
      int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n <= 0) return "";
      out.append(buf, static_cast<size_t>(n));
    }
  }
  bool Send(const std::string& request) {
    return ok_ && SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())) > 0;
  }
  // The bytes received after sending the request, up to the end of one reply or the close.
  std::string Exchange(const std::string& request) {
    if (!Send(request)) return "";
    return Read();
  }
  // The bytes received up to the end of one reply or the close.
  std::string Read() {
    std::string out;
    char buf[4096];
    for (;;) {
      int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (out.find("\r\n\r\nok") != std::string::npos) break;
    }
    return out;
  }
  // Whether any byte arrives within the time (ticket records included, which SSL_read takes in
  // without returning them).
  bool ReadsWithin(std::chrono::milliseconds wait) {
    timeval limit{0, static_cast<suseconds_t>(wait.count() * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char c;
    const bool read = SSL_read(ssl_.get(), &c, 1) > 0 || tickets_ > 0;
    limit = {30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return read;
  }
  int tickets() const { return tickets_; }
  bool reused() const { return SSL_session_reused(ssl_.get()) == 1; }
  // The session to resume, after an orderly close (one that ends without is not resumed).
  platform::SslSessionPtr CloseKeepingSession() {
    SSL_shutdown(ssl_.get());
    return platform::SslSessionPtr(SSL_get1_session(ssl_.get()));
  }

 private:
  platform::SslCtxPtr ctx_;
  platform::SslPtr ssl_;
  int fd_ = -1;
  bool ok_ = false;
  int tickets_ = 0;
};

size_t ThreadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    n += !e.path().empty();
  return n;
}

// Waits (10 s at most) until the process has no more than n threads; their count then.
size_t ThreadsDownTo(size_t n) {
  for (int i = 0; i < 1000 && ThreadCount() > n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ThreadCount();
}

// A directory of this test program with a self-signed certificate for localhost (c.pem, k.pem),
// made at the first use and removed when the program ends.
struct TestDir {
  TestDir()
      : path(std::filesystem::temp_directory_path() /
             ("server_test_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path);
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
        (path / "k.pem").string() + " -out " + (path / "c.pem").string() + " >/dev/null 2>&1";
    has_cert = std::system(cmd.c_str()) == 0;
  }
  ~TestDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
  bool has_cert = false;
};

const TestDir& Dir() {
  static const TestDir dir;
  return dir;
}

// The process's log lines at info and above go to a file of the test directory while it lives,
// and to standard output again afterwards.
class LogFile {
 public:
  explicit LogFile(const std::string& name) : path_((Dir().path / name).string()) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    config_.Out = fd_;
    config_.Level = "info";
    EXPECT_EQ(qlog::QlogInit(config_), nullptr);
  }
  ~LogFile() {
    config_.Out = -1;
    EXPECT_EQ(qlog::QlogInit(config_), nullptr);
    ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::string Text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
  int fd_ = -1;
  qlog::LogConfig config_;
};

// Starts a server on a free loopback port with the test certificate; it serves until the test
// program ends. The port, or 0 when it could not start.
int StartServer(ServerConfig config) {
  if (!Dir().has_cert) return 0;
  config.addr = "127.0.0.1:0";
  config.tls.cert_file = (Dir().path / "c.pem").string();
  config.tls.key_file = (Dir().path / "k.pem").string();
  auto* server = new Server(std::move(config));
  auto port = server->Listen();
  if (!port) return 0;
  std::thread([server] {
    platform::IgnoreError(server->ServeTLS(), "the test server serves until the process ends");
  }).detach();
  return *port;
}

// A server whose every reply is "ok"; its port, or 0.
int StartOkServer() {
  ServerConfig config;
  config.read_timeout = std::chrono::seconds(5);
  config.handler = [](ResponseWriter& w, Request&) { w.Write("ok"); };
  return StartServer(std::move(config));
}

// An accepted connection sends small replies at once (no delay for coalescing) and is probed
// by the kernel when idle; the client's own socket, which sets neither, shows that the options
// are read as they are.
TEST(ServerTest, AcceptedConnectionsSendAtOnceAndKeepAlive) {
  const int port = StartOkServer();
  ASSERT_NE(port, 0);
  Client client(port);
  ASSERT_NE(client.Exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n").find("\r\n\r\nok"),
            std::string::npos);
  auto option = [](int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    return ::getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
  };
  // This process's connected sockets of the server's port: the accepted one (local port) and
  // the client's (peer port).
  int accepted = -1;
  int client_side = -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        local.sin_family != AF_INET ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    if (ntohs(local.sin_port) == port) accepted = fd;
    if (ntohs(peer.sin_port) == port) client_side = fd;
  }
  ASSERT_GE(accepted, 0);
  ASSERT_GE(client_side, 0);
  EXPECT_EQ(option(accepted, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(option(accepted, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(client_side, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_EQ(option(client_side, SOL_SOCKET, SO_KEEPALIVE), 0);
}

// A TLS 1.3 connection gets one session ticket, ahead of its first reply and none with the
// next; a resumed connection gets one too. A client that asks nothing is sent no ticket.
TEST(ServerTest, OneSessionTicketComesWithTheFirstReply) {
  const int port = StartOkServer();
  ASSERT_NE(port, 0);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  platform::SslSessionPtr session;
  {
    Client client(port);
    EXPECT_EQ(client.tickets(), 0);
    ASSERT_NE(client.Exchange(request).find("\r\n\r\nok"), std::string::npos);
    EXPECT_EQ(client.tickets(), 1);
    ASSERT_NE(client.Exchange(request).find("\r\n\r\nok"), std::string::npos);
    EXPECT_EQ(client.tickets(), 1);
    session = client.CloseKeepingSession();
  }
  Client again(port, session.get());
  ASSERT_NE(again.Exchange(request).find("\r\n\r\nok"), std::string::npos);
  EXPECT_TRUE(again.reused());
  EXPECT_EQ(again.tickets(), 1);
  Client silent(port);
  EXPECT_FALSE(silent.ReadsWithin(std::chrono::milliseconds(300)));
  EXPECT_EQ(silent.tickets(), 0);
  // The control: the same client asking gets its ticket.
  ASSERT_NE(silent.Exchange(request).find("\r\n\r\nok"), std::string::npos);
  EXPECT_EQ(silent.tickets(), 1);
}

// What a handler throws ends its request with the error document, and its connection serves
// the next request: a standard exception, after the handler set a status, a header field and
// part of a body, and anything else thrown. The failure is in the log at error level with the
// route.
TEST(ServerTest, AThrowingHandlerIsAnsweredWithTheErrorDocumentAndItsConnectionGoesOn) {
  const LogFile log_file("throw.log");
  ASSERT_TRUE(log_file.ok());

  ServerConfig config;
  config.read_timeout = std::chrono::seconds(5);
  config.handler = [](ResponseWriter& w, Request& r) {
    w.header().Set("X-Frame-Options", "SAMEORIGIN");  // as the outer wrappers set it
    if (r.path == "/throw") {
      w.header().Set("Content-Length", "7");
      w.WriteHeader(201);
      w.Write("partial");
      throw std::out_of_range("stol");
    }
    if (r.path == "/throw-int") throw 7;
    w.Write("ok");
  };
  const int port = StartServer(std::move(config));
  ASSERT_NE(port, 0);

  const std::string document =
      "{\"error\":{\"code\":\"ErrInternalError\",\"message\":\"An internal error occurred\","
      "\"detail\":\"unexpected failure serving the request\"}}\n";
  const size_t threads_before = ThreadCount();
  {
    Client keep(port);
    for (const char* path : {"/throw", "/throw-int", "/throw"}) {
      const std::string reply =
          keep.Ask(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 500 Internal Server Error") << path;
      EXPECT_NE(reply.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
      EXPECT_NE(reply.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
      EXPECT_NE(reply.find("\r\nX-Frame-Options: SAMEORIGIN\r\n"), std::string::npos);
      EXPECT_EQ(reply.find("partial"), std::string::npos);
      EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), document) << path;
      EXPECT_NE(keep.Ask("GET /a HTTP/1.1\r\nHost: x\r\n\r\n").find("\r\n\r\nok"),
                std::string::npos)
          << "after " << path;
    }
    Client fresh(port);
    EXPECT_NE(fresh.Exchange("GET /c HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/1.1 200 OK"),
              std::string::npos);
  }
  const std::string log = log_file.Text();
  EXPECT_NE(log.find("level=error msg=\"Unexpected failure serving GET /throw: stol\"\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("level=error msg=\"Unexpected failure serving GET /throw-int: unknown "
                     "exception\"\n"),
            std::string::npos)
      << log;
  // Every connection thread ends once its client has gone.
  EXPECT_LE(ThreadsDownTo(threads_before), threads_before);
}

}  // namespace
}  // namespace rest

namespace rest {
namespace {

// Handlers that block (as programs, database and directory calls do) hold up no other
// connection: with two of them blocked on every event loop, requests on new connections are all
// answered; once the blocked ones are let go, they answer too and the threads that took their
// loops over end.
TEST(ServerTest, BlockedHandlersStallNoOtherConnection) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int blocked = 0;
    bool open = false;
  };
  static Gate* gate = new Gate();
  ServerConfig config;
  config.read_timeout = std::chrono::seconds(60);
  config.handler = [](ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      std::unique_lock lock(gate->mu);
      ++gate->blocked;
      gate->cv.notify_all();
      gate->cv.wait(lock, [] { return gate->open; });
    }
    w.Write("ok");
  };
  const int port = StartServer(std::move(config));
  ASSERT_NE(port, 0);

  // Connections go to the loops in turn, so twice as many as there are CPUs block every loop.
  const int slow = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  {
    Client first(port);  // the loops are running; count the threads from here
    EXPECT_NE(first.Exchange("GET /a HTTP/1.1\r\nHost: x\r\n\r\n").find("\r\n\r\nok"),
              std::string::npos);
  }
  const size_t threads_before = ThreadCount();
  std::vector<std::unique_ptr<Client>> blocked;
  std::vector<std::thread> waiting;
  std::vector<std::string> slow_replies(static_cast<size_t>(slow));
  for (int i = 0; i < slow; ++i) {
    blocked.push_back(std::make_unique<Client>(port));
    waiting.emplace_back([&, i] {
      slow_replies[static_cast<size_t>(i)] =
          blocked[static_cast<size_t>(i)]->Exchange("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    });
    std::unique_lock lock(gate->mu);
    if (!gate->cv.wait_for(lock, std::chrono::seconds(30),
                           [&] { return gate->blocked == i + 1; })) {
      ADD_FAILURE() << "blocked handler " << i << " never started";
      break;
    }
  }
  for (int i = 0; i < slow; ++i) {
    Client fresh(port);
    EXPECT_NE(fresh.Exchange("GET /c HTTP/1.1\r\nHost: x\r\n\r\n").find("\r\n\r\nok"),
              std::string::npos)
        << "request " << i << " while " << slow << " handlers are blocked";
  }
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  }
  for (auto& t : waiting) t.join();
  for (const std::string& reply : slow_replies) {
    EXPECT_NE(reply.find("\r\n\r\nok"), std::string::npos);
  }
  blocked.clear();
  EXPECT_LE(ThreadsDownTo(threads_before), threads_before);
}

}  // namespace
}  // namespace rest

namespace rest {
namespace {

// A request's log lines are in the log by the time its reply arrives: for requests that many
// connections make at once on every loop, and for a handler that blocked so long that its loop
// was taken over meanwhile.
TEST(ServerTest, RequestLogLinesAreWrittenBeforeTheReply) {
  const LogFile log_file("lines.log");
  ASSERT_TRUE(log_file.ok());
  auto log_text = [&] { return log_file.Text(); };

  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool blocked = false;
    bool open = false;
  };
  static Gate* gate = new Gate();
  ServerConfig config;
  config.read_timeout = std::chrono::seconds(60);
  config.handler = [](ResponseWriter& w, Request& r) {
    qlog::Errorf("serving %s", r.path);
    if (r.path == "/block") {
      std::unique_lock lock(gate->mu);
      gate->blocked = true;
      gate->cv.notify_all();
      gate->cv.wait(lock, [] { return gate->open; });
    }
    qlog::Errorf("served %s", r.path);
    w.Write("ok");
  };
  const int port = StartServer(std::move(config));
  ASSERT_NE(port, 0);

  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  {
    std::vector<std::thread> clients;
    std::mutex failures_mu;
    std::vector<std::string> failures;
    for (int c = 0; c < 2 * cores; ++c) {
      clients.emplace_back([&, c] {
        Client client(port);
        for (int i = 0; i < 20; ++i) {
          const std::string path = "/c" + std::to_string(c) + "-" + std::to_string(i);
          const std::string reply = client.Exchange("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
          const std::string text = log_text();
          if (reply.find("\r\n\r\nok") == std::string::npos ||
              text.find("msg=\"served " + path + "\"\n") == std::string::npos) {
            std::lock_guard lock(failures_mu);
            failures.push_back(path);
          }
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
  }

  Client slow(port);
  std::string slow_reply;
  std::thread waiting(
      [&] { slow_reply = slow.Exchange("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"); });
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(30), [] { return gate->blocked; }));
  }
  // Connections go to the loops in turn: one of these is served by the blocked handler's loop,
  // which another thread has taken over.
  for (int i = 0; i < cores; ++i) {
    Client fresh(port);
    EXPECT_NE(fresh.Exchange("GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n").find("\r\n\r\nok"),
              std::string::npos);
  }
  EXPECT_NE(log_text().find("msg=\"serving /block\"\n"), std::string::npos);
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  }
  waiting.join();
  EXPECT_NE(slow_reply.find("\r\n\r\nok"), std::string::npos);
  EXPECT_NE(log_text().find("msg=\"served /block\"\n"), std::string::npos);
}

}  // namespace
}  // namespace rest

namespace rest {
namespace {

// The handlers that may block hold a slot each. With both slots held by blocked handlers,
// further such requests wait, holding no thread, while every other request is served; a
// waiting request whose client goes away never runs; once the slots come back, the waiting
// requests run in turn and every thread beyond the loops' own ends again. A handler sees its
// client close the connection through Request::ClientGone.
TEST(ServerTest, HandlersBeyondTheSlotsWaitHoldingNoThread) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    int blocked = 0;
    bool open = false;
    std::vector<std::string> ran;  // the paths of the slot handlers that began, in order
    bool gone_at_start = true;
    bool saw_gone = false;
  };
  static Gate* gate = new Gate();
  ServerConfig config;
  config.read_timeout = std::chrono::seconds(60);
  config.slots.slots = 2;
  config.slot_kind = [](const Request& r) {
    return r.path.starts_with("/slot") ? SlotKind::kAny : SlotKind::kNone;
  };
  config.handler = [](ResponseWriter& w, Request& r) {
    if (r.path.starts_with("/slot")) {
      std::unique_lock lock(gate->mu);
      gate->ran.push_back(r.path);
      ++gate->blocked;
      gate->cv.notify_all();
      if (r.path == "/slot/watch") {
        gate->gone_at_start = r.ClientGone();
        lock.unlock();
        for (int i = 0; i < 3000 && !r.ClientGone(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        lock.lock();
        gate->saw_gone = r.ClientGone();
        gate->cv.notify_all();
      }
      gate->cv.wait(lock, [] { return gate->open; });
    }
    w.Write("ok");
  };
  const int port = StartServer(std::move(config));
  ASSERT_NE(port, 0);
  auto wait_for = [](auto done) {
    std::unique_lock lock(gate->mu);
    return gate->cv.wait_for(lock, std::chrono::seconds(30), done);
  };
  const std::string ok = "\r\n\r\nok";
  {
    Client first(port);  // the loops are running; count the threads from here
    EXPECT_NE(first.Exchange("GET /a HTTP/1.1\r\nHost: x\r\n\r\n").find(ok), std::string::npos);
  }
  const size_t threads_before = ThreadCount();

  // The client of a running handler closes its connection.
  {
    auto watched = std::make_unique<Client>(port);
    ASSERT_TRUE(watched->Send("GET /slot/watch HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(wait_for([] { return gate->blocked == 1; }));
    watched.reset();
    ASSERT_TRUE(wait_for([] { return gate->saw_gone; }));
    EXPECT_FALSE(gate->gone_at_start);
  }
  // The watch handler holds one slot, this one the other.
  Client second(port);
  ASSERT_TRUE(second.Send("GET /slot/2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(wait_for([] { return gate->blocked == 2; }));

  constexpr int kWaiting = 20;
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(
        waiting.back()->Send("GET /slot/w" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  auto gone = std::make_unique<Client>(port);
  ASSERT_TRUE(gone->Send("GET /slot/gone HTTP/1.1\r\nHost: x\r\n\r\n"));
  gone.reset();
  // Every loop serves the rest meanwhile; by then a waiting request that had been given a
  // thread would have begun.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < 4 * cores; ++i) {
    Client fresh(port);
    EXPECT_NE(fresh.Exchange("GET /static HTTP/1.1\r\nHost: x\r\n\r\n").find(ok),
              std::string::npos);
  }
  {
    std::lock_guard lock(gate->mu);
    EXPECT_EQ(gate->blocked, 2);
  }
  // The two held-up handlers' threads, and no more.
  EXPECT_LE(ThreadCount(), threads_before + 2);

  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  }
  EXPECT_NE(second.Read().find(ok), std::string::npos);
  for (auto& c : waiting) EXPECT_NE(c->Read().find(ok), std::string::npos);
  {
    std::lock_guard lock(gate->mu);
    std::vector<std::string> expected = {"/slot/watch", "/slot/2"};
    for (int i = 0; i < kWaiting; ++i) expected.push_back("/slot/w" + std::to_string(i));
    // The waiting ones reach the server on as many connections at once, so in no fixed order.
    std::sort(gate->ran.begin() + 2, gate->ran.end());
    std::sort(expected.begin() + 2, expected.end());
    EXPECT_EQ(gate->ran, expected);  // "/slot/gone" never
  }
  waiting.clear();
  // Idle threads of the earlier tests' servers may have ended meanwhile.
  EXPECT_LE(ThreadsDownTo(threads_before), threads_before);
}

}  // namespace
}  // namespace rest

namespace rest {
namespace {

// The listener's own refusals carry the fields its configuration names, as a handler's replies
// carry them from the wrappers: a malformed request's 400, and the 503 with "Retry-After: 1"
// of a request that finds every slot taken and no room to wait, or that has waited too long.
// A refused request never runs.
TEST(ServerTest, RefusalsOfTheListenerItself) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> ran;
    bool open = false;
  };
  static Gate* gate = new Gate();
  auto config_for = [](std::size_t max_waiting, std::chrono::milliseconds wait) {
    ServerConfig config;
    config.read_timeout = std::chrono::seconds(60);
    config.slots = {.slots = 1, .capped = 1, .max_waiting = max_waiting};
    config.max_slot_wait = wait;
    config.own_reply_headers = {{"x-frame-options", "SAMEORIGIN"}};
    config.slot_kind = [](const Request& r) {
      return r.path.starts_with("/slot") ? SlotKind::kAny : SlotKind::kNone;
    };
    config.handler = [](ResponseWriter& w, Request& r) {
      if (r.path.starts_with("/slot")) {
        std::unique_lock lock(gate->mu);
        gate->ran.push_back(r.path);
        gate->cv.notify_all();
        gate->cv.wait(lock, [] { return gate->open; });
      }
      w.Write("ok");
    };
    return config;
  };
  auto ran = [](std::size_t n) {
    std::unique_lock lock(gate->mu);
    return gate->cv.wait_for(lock, std::chrono::seconds(30), [n] { return gate->ran.size() >= n; });
  };
  const int no_room = StartServer(config_for(0, std::chrono::seconds(60)));
  const auto wait = std::chrono::milliseconds(300);
  const int short_wait = StartServer(config_for(4, wait));
  ASSERT_NE(no_room, 0);
  ASSERT_NE(short_wait, 0);
  auto head_of = [](const std::string& reply) {
    return reply.substr(0, reply.find("\r\n\r\n") + 4);
  };
  const std::string busy =
      "HTTP/1.1 503 Service Unavailable\r\nX-Frame-Options: SAMEORIGIN\r\nRetry-After: 1\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

  {
    Client malformed(no_room);
    EXPECT_EQ(head_of(malformed.Exchange("GARBAGE\r\n\r\n")),
              "HTTP/1.1 400 Bad Request\r\nX-Frame-Options: SAMEORIGIN\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  }
  Client holder(no_room), other_holder(short_wait);
  ASSERT_TRUE(holder.Send("GET /slot/hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(other_holder.Send("GET /slot/hold2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(ran(2));
  {
    Client full(no_room);
    const std::string reply = full.Exchange("GET /slot/full HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(head_of(reply), busy);
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "503 Service Unavailable");
    // The slots' handlers hold up nothing else.
    Client fresh(no_room);
    EXPECT_NE(fresh.Exchange("GET /static HTTP/1.1\r\nHost: x\r\n\r\n").find("\r\n\r\nok"),
              std::string::npos);
  }
  {
    Client late(short_wait);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(head_of(late.Exchange("GET /slot/late HTTP/1.1\r\nHost: x\r\n\r\n")), busy);
    EXPECT_GE(std::chrono::steady_clock::now() - start, wait);
  }
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  }
  EXPECT_NE(holder.Read().find("\r\n\r\nok"), std::string::npos);
  EXPECT_NE(other_holder.Read().find("\r\n\r\nok"), std::string::npos);
  std::lock_guard lock(gate->mu);
  // The two holders, whichever began first; no refused request.
  std::sort(gate->ran.begin(), gate->ran.end());
  EXPECT_EQ(gate->ran, (std::vector<std::string>{"/slot/hold", "/slot/hold2"}));
}

// Work that a request waits for before its handler runs holds neither a slot nor a thread: with
// the only slot held by a blocked handler, ten requests wait for their work, and once it is done
// each is answered with its result. A request whose client goes away meanwhile is told gone.
TEST(ServerTest, AwaitedWorkHoldsNoSlotAndNoThread) {
  struct Work {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<AwaitDone, std::function<bool()>>> started;
    bool blocked = false;
    bool open = false;
  };
  static Work* work = new Work();
  ServerConfig config;
  config.read_timeout = std::chrono::seconds(60);
  config.slots = {.slots = 1};
  config.await = [](Request& r) -> AwaitStart {
    if (!r.path.starts_with("/await")) return nullptr;
    return [](AwaitDone done, std::function<bool()> gone) {
      std::lock_guard lock(work->mu);
      work->started.emplace_back(std::move(done), std::move(gone));
      work->cv.notify_all();
    };
  };
  config.handler = [](ResponseWriter& w, Request& r) {
    if (r.path == "/hold") {
      std::unique_lock lock(work->mu);
      work->blocked = true;
      work->cv.notify_all();
      work->cv.wait(lock, [] { return work->open; });
    }
    const std::string* result = r.awaited && r.awaited->has_value() ? &**r.awaited : nullptr;
    w.Write(result ? *result : "nothing awaited");
  };
  const int port = StartServer(std::move(config));
  ASSERT_NE(port, 0);
  auto wait_for = [](auto done) {
    std::unique_lock lock(work->mu);
    return work->cv.wait_for(lock, std::chrono::seconds(30), done);
  };
  Client holder(port);
  ASSERT_TRUE(holder.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(wait_for([] { return work->blocked; }));
  // Another thread has taken the blocked handler's loop over by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t threads_before = ThreadCount();

  constexpr int kWaiting = 10;
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(
        waiting.back()->Send("GET /await/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(wait_for([] { return work->started.size() == kWaiting; }));
  auto leaving = std::make_unique<Client>(port);
  ASSERT_TRUE(leaving->Send("GET /await/gone HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(wait_for([] { return work->started.size() == kWaiting + 1; }));
  std::function<bool()> gone;
  {
    std::lock_guard lock(work->mu);
    EXPECT_TRUE(std::none_of(work->started.begin(), work->started.end(),
                             [](const auto& s) { return s.second(); }));
    gone = work->started.back().second;
  }
  leaving.reset();
  for (int i = 0; i < 3000 && !gone(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone());
  EXPECT_LE(ThreadCount(), threads_before);

  std::vector<std::pair<AwaitDone, std::function<bool()>>> started;
  {
    std::lock_guard lock(work->mu);
    started = work->started;
  }
  // The work's callers do not know which request is which: the results go out in turn.
  for (std::size_t i = 0; i < started.size(); ++i) started[i].first(std::string("result"));
  for (auto& c : waiting) {
    const std::string reply = c->ReadReply();
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "result") << reply;
  }
  {
    std::lock_guard lock(work->mu);
    work->open = true;
    work->cv.notify_all();
  }
  EXPECT_NE(holder.ReadReply().find("\r\n\r\nnothing awaited"), std::string::npos);
}

}  // namespace
}  // namespace rest
