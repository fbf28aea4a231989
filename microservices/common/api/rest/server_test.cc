/*
 * Runs a real TLS server on loopback and checks that a handler exception closes the connection it
 * came from and no other. A throwaway certificate is made first, then the server listens and
 * serves on a detached thread while blocking clients talk to it. Thread counts taken before the
 * first client and after the last show whether connection threads end.
 */
#include "microservices/common/api/rest/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace rest {
namespace {

// One TLS connection of a test client; sends a request and reads until the server closes
// or a reply has arrived.
class Client {
 public:
  explicit Client(int port) {
    // No verify mode is set, so OpenSSL's client default accepts the self-signed certificate.
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = ok_ && SSL_connect(ssl_) == 1;
  }
  ~Client() {
    // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close
    // the socket.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  // The bytes received after sending the request, up to the end of one reply or the close.
  std::string Exchange(const std::string& request) {
    // An empty result stands for a failed connect, handshake or write, and for a close before any
    // reply byte.
    if (!ok_ || SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return "";
    std::string out;
    char buf[4096];
    for (;;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      // The connection stays open after a normal reply, so without this stop the next SSL_read
      // would block.
      if (out.find("\r\n\r\nok") != std::string::npos) break;
    }
    return out;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

// Linux lists one entry per live thread of the process here.
size_t ThreadCount() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    n += !e.path().empty();
  return n;
}

TEST(ServerTest, AThrowingHandlerEndsOnlyItsConnection) {
  // The process id keeps concurrent runs out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("server_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
      (dir / "k.pem").string() + " -out " + (dir / "c.pem").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  ServerConfig config;
  // Port 0 lets the kernel pick a free port; Listen returns the one to connect to.
  config.addr = "127.0.0.1:0";
  config.read_timeout = std::chrono::seconds(5);
  config.tls.cert_file = (dir / "c.pem").string();
  config.tls.key_file = (dir / "k.pem").string();
  config.handler = [](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("wiring fault");
    w.Write("ok");
  };
  // The server runs until the test process ends; a static keeps it reachable.
  static Server* server = new Server(std::move(config));
  auto port = server->Listen();
  ASSERT_TRUE(port);
  std::thread([] { server->ServeTLS(); }).detach();

  // Counted once the serving thread exists, so that thread is part of the baseline.
  const size_t threads_before = ThreadCount();
  {
    Client keep(*port);
    EXPECT_NE(keep.Exchange("GET /a HTTP/1.1\r\nHost: x\r\n\r\n").find("\r\n\r\nok"),
              std::string::npos);
    {
      Client faulty(*port);
      EXPECT_EQ(faulty.Exchange("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"), "");
    }
    // Same connection as the first request, now used after the throw.
    EXPECT_NE(keep.Exchange("GET /b HTTP/1.1\r\nHost: x\r\n\r\n").find("\r\n\r\nok"),
              std::string::npos);
    Client fresh(*port);
    EXPECT_NE(fresh.Exchange("GET /c HTTP/1.1\r\nHost: x\r\n\r\n").find("HTTP/1.1 200 OK"),
              std::string::npos);
  }
  // Every connection thread ends once its client has gone.
  for (int i = 0; i < 500 && ThreadCount() > threads_before; ++i) {
    // Up to 500 waits of 10 ms, about 5 seconds in all.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ThreadCount(), threads_before);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rest
