#include "microservices/common/api/listener/acceptor.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "microservices/common/api/listener/descriptors.h"
#include "shared/platform/os/os.h"

namespace rest {

namespace net = boost::asio;

namespace {

using std::chrono::milliseconds;

// Connections taken at one go before the loop's other work has its turn.
constexpr int kBatch = 16;

// Failures that say the process or the system lacks something for the moment (or that the
// connection went away before it was taken), not that the listening socket is broken.
bool PassingFailure(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED ||
         e == EPROTO || e == EPERM;
}

class Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(Loop& loop, int listen_fd, TakeConnection take,
           std::function<void(platform::Err)> stopped)
      : loop_(loop),
        listener_(loop.ioc()),
        timer_(loop.ioc()),
        fd_(listen_fd),
        take_(std::move(take)),
        stopped_(std::move(stopped)) {}

  ~Acceptor() {
    // The listening socket is the server's: never closed here.
    if (listener_.is_open()) (void)listener_.release();
  }

  void Start() {
    boost::system::error_code ec;
    listener_.assign(fd_, ec);
    if (ec) return Stop(platform::NewError("accept tcp: " + ec.message()));
    Accept();
  }

 private:
  enum class Next { kReadable, kPause, kBatch, kStopped };

  void Accept() {
    for (;;) {
      const Next next = TakeArrived();
      if (next == Next::kStopped || Arm(next)) return;
      // No memory for the operation that would go on: the loop's thread waits itself, then
      // tries again.
      std::this_thread::sleep_for(std::max(pause_, milliseconds(5)));
    }
  }

  // Takes the connections that have arrived, up to a batch.
  Next TakeArrived() {
    for (int n = 0; n < kBatch; ++n) {
      if (!Descriptors::Get().Fit(1)) return HeldBack();
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof peer;
      const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        pause_ = milliseconds(0);
        take_(platform::UniqueFd(fd), peer);
        continue;
      }
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) return Next::kReadable;
      if (!PassingFailure(e)) {
        Stop(platform::NewError("accept tcp: " + platform::ErrnoText(e)));
        return Next::kStopped;
      }
      pause_ = pause_.count() == 0 ? milliseconds(5) : std::min(pause_ * 2, milliseconds(1000));
      try {
        LogStderr("http: Accept error: accept: " + platform::ErrnoText(e) + "; retrying in " +
                  std::to_string(pause_.count()) + "ms");
      } catch (const std::exception&) {  // no memory for the line: the retry matters more
      }
      return Next::kPause;
    }
    return Next::kBatch;
  }

  // No connection may be accepted without entering the descriptors' reserve. With none
  // waiting, the loop waits for one as always; else the connections being closed for the
  // reserve are waited for, or (none could be closed) accepting waits as after a lack of
  // descriptors, and says so.
  Next HeldBack() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return Next::kReadable;
    Descriptors& d = Descriptors::Get();
    if (d.closing() > 0) {
      pause_ = milliseconds(5);
      return Next::kPause;
    }
    pause_ = pause_.count() == 0 ? milliseconds(5) : std::min(pause_ * 2, milliseconds(1000));
    try {
      LogStderr("http: Accept paused: " + std::to_string(d.CountOpen()) + " of " +
                std::to_string(d.limit()) + " descriptors open, the last " +
                std::to_string(Descriptors::kReserve) +
                " kept in reserve, and no connection to close; retrying in " +
                std::to_string(pause_.count()) + "ms");
    } catch (const std::exception&) {  // no memory for the line: the retry matters more
    }
    return Next::kPause;
  }

  // Sets up what follows; false when there was no memory for it.
  bool Arm(Next next) {
    try {
      auto self = shared_from_this();
      switch (next) {
        case Next::kReadable:
          listener_.async_wait(
              net::posix::stream_descriptor::wait_read,
              [self](const boost::system::error_code& ec) {
                if (ec == net::error::operation_aborted) return;
                if (ec) {
                  return self->Stop(platform::NewError("accept tcp: " + ec.message()));
                }
                self->Accept();
              });
          break;
        case Next::kPause:
          timer_.expires_after(pause_);
          timer_.async_wait([self](const boost::system::error_code&) { self->Accept(); });
          break;
        case Next::kBatch:
          net::post(loop_.ioc(), [self] { self->Accept(); });
          break;
        case Next::kStopped:
          break;
      }
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  void Stop(platform::Err err) {
    if (listener_.is_open()) (void)listener_.release();
    if (auto stopped = std::exchange(stopped_, nullptr)) stopped(std::move(err));
  }

  Loop& loop_;
  net::posix::stream_descriptor listener_;
  net::steady_timer timer_;
  const int fd_;
  TakeConnection take_;
  std::function<void(platform::Err)> stopped_;
  milliseconds pause_{0};  // the last wait after a passing failure; none since a success
};

}  // namespace

void StartAccepting(Loop& loop, int listen_fd, TakeConnection take,
                    std::function<void(platform::Err)> stopped) {
  auto acceptor = std::make_shared<Acceptor>(loop, listen_fd, std::move(take), std::move(stopped));
  loop.Post([acceptor] { acceptor->Start(); });
}

}  // namespace rest
