#include "microservices/common/api/listener/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <memory>

#include "microservices/common/api/listener/descriptors.h"
#include "microservices/common/api/listener/error_reply.h"
#include "microservices/common/api/listener/reply.h"
#include "microservices/common/api/listener/request_parser.h"
#include "microservices/common/api/listener/tls_wire.h"

namespace rest {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A refused request's connection is drained before it closes, so that the client reads the
// reply instead of a reset: until the client pauses this long, or this long has gone by.
constexpr auto kDrainPause = std::chrono::milliseconds(500);
constexpr auto kDrainLimit = std::chrono::seconds(10);

// A file body goes out in pieces of this size at most, each read once the last has been sent.
constexpr std::size_t kFilePiece = 64 << 10;

// OpenSSL reports a call's failure through the thread's error queue, which must be empty
// before each call; emptying a queue that is empty already costs far more than looking.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// The reply with the fields (each "Name: value\r\n") after its status line.
std::string WithFields(std::string reply, std::string_view fields) {
  reply.insert(reply.find("\r\n") + 2, fields);
  return reply;
}

// The bytes a request holds while it waits: its header fields and its body.
std::size_t HeldBytes(const Request& r) {
  std::size_t n = r.target.size() + r.body.size();
  for (const auto& [k, v] : r.header.Fields()) n += k.size() + v.size();
  return n;
}

// The TLS handshake, then the requests one after another, each a chain of operations on the
// loop. One timer keeps the deadline of whatever the connection waits for.
class Conn : public LinesWaiter,
             public SlotWaiter,
             public Closable,
             public std::enable_shared_from_this<Conn> {
 public:
  // Throws std::bad_alloc when the wire cannot be made.
  Conn(const ConnParams& params, Loop& loop, tcp::socket sock, platform::SslPtr ssl,
       std::string remote)
      : params_(params),
        loop_(loop),
        sock_(std::move(sock)),
        timer_(loop.ioc()),
        ssl_(std::move(ssl)),
        remote_(std::move(remote)) {
    platform::BioPtr bio = NewWireBio(&wire_);
    if (!bio) throw std::bad_alloc();
    SSL_set_bio(ssl_.get(), bio.get(), bio.get());  // the connection's TLS state owns it now
    bio.release();
    SSL_set_accept_state(ssl_.get());
  }

  void Start() {
    try {
      entry_ = Descriptors::Get().Register(loop_, weak_from_this(), sock_.native_handle());
    } catch (const std::exception&) {  // no memory for the entry: the reserve cannot close it
    }
    SetDeadline(After(params_.handshake_timeout));
    Handshake();
  }

  void CloseForReserve() override {
    if (closed_ || !entry_ || entry_->state_now() == Descriptors::State::kBusy) return;
    Abort();
  }

  void LinesWritten() override {
    if (!closed_) WriteMore();
  }

  void SlotGranted() override {
    net::post(loop_.ioc(), [self = shared_from_this()] { self->OnSlot(); });
  }

 private:
  using Step = void (Conn::*)();
  // A request's wait for its work, while it lasts.
  struct Awaiting {
    std::size_t bytes = 0;  // counted against the bound of what waiting requests hold
    std::atomic<bool> gone{false};
  };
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
    if (Clock::now() >= deadline_ && waiting_for_slot_) return SlotWaitOver();
    // A reply's stall time-out is over: it goes on when the client has taken bytes meanwhile
    // that the kernel's buffers held (a slow reader of a large reply leaves the socket
    // unwritable for long while it takes them).
    if (Clock::now() >= deadline_ && stalled_ && Clock::now() < reply_deadline_ &&
        ClientTookMore()) {
      last_progress_ = Clock::now();
      return ReplyWaits();
    }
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

  // Moves received bytes into the wire (see ReceiveIntoWire).
  bool Receive() {
    return ReceiveIntoWire(wire_, sock_.native_handle(), loop_.scratch(), Loop::kScratchBytes);
  }

  // Sends what the wire holds as far as the socket takes it; on kWaiting, next runs once the
  // rest has gone, on kFailed the connection has been ended.
  Sent SendSome(Step next) {
    const std::size_t before = wire_.out.size();
    const Sent sent = SendFromWire(wire_, sock_.native_handle());
    if (const std::size_t gone = before - wire_.out.size(); gone > 0) {
      progress_unstamped_ = true;
      sent_ += gone;
      if (entry_) entry_->sent.store(sent_, std::memory_order_relaxed);
    }
    if (sent == Sent::kWaiting) {
      pending_send_next_ = next;
      if (replying_) ReplyWaits();
      Wait(tcp::socket::wait_write, &Conn::ResumeSend);
    } else if (sent == Sent::kFailed) {
      Abort();
    } else if (stalled_) {
      // The client took it all: only the reply's own deadline bounds it again.
      stalled_ = false;
      SetDeadline(reply_deadline_);
      MarkBusy();
    }
    return sent;
  }

  // The reply waits for its client to take more: the connection ends once the client has
  // taken nothing for the stall time-out, or at the reply's own deadline, whichever comes
  // first; meanwhile the reserve may close it.
  void ReplyWaits() {
    const Clock::time_point now = Clock::now();
    if (progress_unstamped_) {
      // Bytes went out since the last wait: the client took some. The stall is counted from
      // now, against what it has taken by now.
      progress_unstamped_ = false;
      last_progress_ = now;
      taken_at_progress_ = TakenByPeer(sock_.native_handle(), sent_);
    }
    Clock::time_point deadline = reply_deadline_;
    if (params_.reply_stall_timeout) {
      deadline = std::min(deadline, last_progress_ + std::chrono::duration_cast<Clock::duration>(
                                                         *params_.reply_stall_timeout));
    }
    SetDeadline(deadline);
    stalled_ = true;
    if (entry_) entry_->Mark(Descriptors::State::kStalled, SteadyNanos(last_progress_));
  }
  // Whether the client has taken bytes since the reply last made progress; if so, what it has
  // taken is the mark for the next look.
  bool ClientTookMore() {
    const std::uint64_t taken = TakenByPeer(sock_.native_handle(), sent_);
    if (taken <= taken_at_progress_) return false;
    taken_at_progress_ = taken;
    return true;
  }
  // A reply begins to go out, to be sent by the deadline.
  void BeginReply(Clock::time_point deadline) {
    replying_ = true;
    reply_deadline_ = deadline;
    last_progress_ = Clock::now();
    progress_unstamped_ = false;
    taken_at_progress_ = sent_;  // what went before may be taken yet: progress all the same
    SetDeadline(deadline);
  }
  void EndReply() {
    replying_ = false;
    if (stalled_) {
      stalled_ = false;
      MarkBusy();
    }
  }
  void MarkBusy() {
    if (entry_) entry_->Busy();
  }
  // Sends what the wire holds, then runs next.
  void Send(Step next) {
    if (SendSome(next) == Sent::kAll) (this->*next)();
  }
  void ResumeSend() { Send(pending_send_next_); }

  void Handshake() {
    ClearErrors();
    int r = SSL_do_handshake(ssl_.get());
    if (r == 1) {
      handshaken_ = true;
      client_cert_verified_ = ClientCertVerified(ssl_.get());
      whole_deadline_ = After(params_.read_timeout);
      SetDeadline(After(params_.header_timeout));
      // TLS 1.3 sends its session ticket after the handshake: it is made once the first request
      // has come and goes out ahead of its reply (a client that asks nothing never reads one).
      // The client's Finished is then acknowledged at once, as the ticket would have done: a
      // client that holds small writes back until they are acknowledged (Nagle) sends its
      // request without waiting for a delayed acknowledgement.
      ticket_owed_ = SSL_version(ssl_.get()) == TLS1_3_VERSION;
      if (ticket_owed_ && wire_.out.empty()) {
        const int on = 1;
        ::setsockopt(sock_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
      }
      return Send(&Conn::ReadRequest);  // before 1.3, the handshake's last flight
    }
    int err = SSL_get_error(ssl_.get(), r);
    if (err == SSL_ERROR_WANT_READ) {
      if (!wire_.out.empty()) return Send(&Conn::Handshake);
      if (wire_.eof) return Abort();
      if (Receive()) return Handshake();
      return Wait(tcp::socket::wait_read, &Conn::ReceiveThenHandshake);
    }
    if (err == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_HTTP_REQUEST) {
      ClearErrors();
      // A plain HTTP request on the TLS port is answered in plain HTTP.
      wire_.out = OwnReply(
          "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
      SetDeadline(Clock::now() + std::chrono::seconds(1));
      return Send(&Conn::CloseNow);
    }
    // A client that simply goes away is no handshake error.
    if (err == SSL_ERROR_SSL &&
        ERR_GET_REASON(ERR_peek_error()) != SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      LogStderr("http: TLS handshake error from " + remote_ + ": " + HandshakeErrorText());
    }
    ClearErrors();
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
      parser_ = std::make_unique<RequestParser>(params_.max_header_bytes, params_.max_body_bytes);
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
            SetDeadline(After(params_.write_timeout));
            return WriteApp("HTTP/1.1 100 Continue\r\n\r\n", &Conn::AfterContinue);
          }
          continue;
        case RequestParser::Step::kDone:
          held_much_ = held_much_ || parser_->request().body.size() >= kFilePiece;
          return Dispatch();
        case RequestParser::Step::kRefused:
          return Refuse(std::string(parser_->refusal()));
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
      char* buf = loop_.scratch();
      ClearErrors();
      int n = SSL_read(ssl_.get(), buf, static_cast<int>(Loop::kScratchBytes));
      if (n > 0) {
        app_in_.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      int err = SSL_get_error(ssl_.get(), n);
      ClearErrors();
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
    if (ticket_owed_) {
      ticket_owed_ = false;
      ticket_made_ = SSL_new_session_ticket(ssl_.get()) == 1;
    }
    Request& req = parser_->request();
    req.remote_addr = remote_;
    req.client_cert_verified = client_cert_verified_;
    req.client_gone = [fd = sock_.native_handle()] {
      pollfd p{fd, POLLRDHUP, 0};
      return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    };
    SetDeadline(kNever);
    writer_.emplace(req.method, parser_->http11());
    if (params_.await) {
      if (AwaitStart start = params_.await(req)) return Await(std::move(start));
    }
    TakeSlot();
  }

  // The request waits for its work holding neither a slot nor a thread; its bytes count
  // against the bound of what waiting requests hold.
  void Await(AwaitStart start) {
    const std::size_t bytes = HeldBytes(parser_->request());
    if (!params_.slots->HoldBytes(bytes)) return RefuseBusy();
    auto waiting = std::make_shared<Awaiting>();
    waiting->bytes = bytes;
    awaiting_ = waiting;
    WatchClient();
    start(
        [self = shared_from_this(), waiting](AwaitResult result) mutable {
          net::post(self->loop_.ioc(), [self, waiting, result = std::move(result)]() mutable {
            self->AwaitDone(*waiting, std::move(result));
          });
        },
        [waiting] { return waiting->gone.load(); });
  }
  void AwaitDone(Awaiting& waiting, AwaitResult result) {
    if (awaiting_.get() != &waiting) return;  // the client went away meanwhile
    EndAwaiting();
    boost::system::error_code ignored;
    sock_.cancel(ignored);  // the watch
    parser_->request().awaited = std::move(result);
    TakeSlot();
  }
  void EndAwaiting() {
    params_.slots->ReleaseBytes(awaiting_->bytes);
    awaiting_ = nullptr;
  }

  // A request whose work has been waited for needs no slot: what remains of it is quick.
  void TakeSlot() {
    Request& req = parser_->request();
    SlotKind kind = SlotKind::kAny;
    if (req.awaited.has_value()) {
      kind = SlotKind::kNone;
    } else if (params_.slot_kind) {
      kind = params_.slot_kind(req);
    }
    if (kind != SlotKind::kNone) {
      switch (params_.slots->TakeOrQueue(shared_from_this(), kind, HeldBytes(req))) {
        case HandlerSlots::Outcome::kTaken:
          break;
        case HandlerSlots::Outcome::kQueued:
          slot_ = kind;
          return WaitForSlot();
        case HandlerSlots::Outcome::kRefused:
          return RefuseBusy();
      }
      slot_ = kind;
      holds_slot_ = true;
    }
    RunHandler();
  }

  // Until a slot comes, the connection only watches for its client going away: such a
  // request leaves the queue and the connection closes, its request never run. A request that
  // has waited for max_slot_wait is refused.
  void WaitForSlot() {
    waiting_for_slot_ = true;
    SetDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(params_.max_slot_wait));
    WatchClient();
  }
  void WatchClient() {
    sock_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       if (!ec) self->CheckClientWhileWaiting();
                     });
  }
  void CheckClientWhileWaiting() {
    // Bytes of a next request wake this too; they wait in the socket.
    if (!parser_ || !parser_->request().ClientGone()) return;
    if (awaiting_) {
      awaiting_->gone = true;
      EndAwaiting();
      return DropWaiting();
    }
    if (waiting_for_slot_ && params_.slots->Leave(this)) DropWaiting();
  }
  void SlotWaitOver() {
    // False: the slot is on its way (OnSlot follows).
    if (!params_.slots->Leave(this)) return;
    waiting_for_slot_ = false;
    boost::system::error_code ignored;
    sock_.cancel(ignored);  // the watch
    RefuseBusy();
  }
  void OnSlot() {
    waiting_for_slot_ = false;
    holds_slot_ = true;
    SetDeadline(kNever);
    if (closed_ || parser_->request().ClientGone()) {
      GiveSlotBack();
      return DropWaiting();
    }
    boost::system::error_code ignored;
    sock_.cancel(ignored);  // the watch
    RunHandler();
  }
  void DropWaiting() {
    waiting_for_slot_ = false;
    writer_.reset();
    parser_.reset();
    CloseNow();
  }
  void GiveSlotBack() {
    if (!holds_slot_) return;
    holds_slot_ = false;
    params_.slots->Give(slot_);
  }

  // The listener is too busy for the request; its client may try again in a second.
  void RefuseBusy() {
    Refuse(
        WithFields(RequestParser::ProtocolError("503 Service Unavailable"), "Retry-After: 1\r\n"));
  }

  void RunHandler() {
    Request& req = parser_->request();
    const bool on_loop = loop_.RunHandler(
        [this, &req] { ServeCatchingFailures(params_.handler, *writer_, req); }, lines_);
    GiveSlotBack();
    if (on_loop) return Respond();
    // The loop went on without this thread: the reply is the loop's to send.
    net::post(loop_.ioc(), [self = shared_from_this()] { self->Respond(); });
  }

  // Sends the reply once the request's log lines are written (see Loop::AfterLines).
  void Respond() {
    keep_alive_ = parser_->keep_alive() && !writer_->handler_closes();
    app_out_ = writer_->Serialize(keep_alive_, std::chrono::system_clock::now());
    app_out_off_ = 0;
    file_ = writer_->TakeFileBody();
    held_much_ = held_much_ || file_ || app_out_.size() >= kFilePiece;
    after_write_ = &Conn::AfterReply;
    writer_.reset();
    BeginReply(After(params_.write_timeout));
    loop_.AfterLines(lines_, shared_from_this());
  }

  void AfterReply() {
    EndReply();
    if (!keep_alive_) return Close(false);
    whole_deadline_ = After(params_.read_timeout);
    if (app_off_ < app_in_.size()) {  // the next request has begun to arrive
      parser_->Reset();
      SetDeadline(After(params_.header_timeout));
      // Through the loop, so that a long run of pipelined requests does not nest.
      return net::post(loop_.ioc(), [self = shared_from_this()] { self->ReadRequest(); });
    }
    // Idle: nothing held but the TLS state; the next request gets a parser of its own.
    // Making the session ticket took record buffers that no read has given back yet.
    if (ticket_made_) {
      ticket_made_ = false;
      SSL_free_buffers(ssl_.get());
    }
    parser_.reset();
    std::string().swap(app_in_);
    app_off_ = 0;
    if (wire_.in.empty()) std::string().swap(wire_.in);
    SetDeadline(After(params_.idle_timeout));
    if (SSL_pending(ssl_.get()) > 0 || !wire_.in.empty()) return NextRequestArrived();
    // Until the next request comes the reserve may close the connection, idle ones first.
    if (entry_) entry_->Mark(Descriptors::State::kIdle, SteadyNanos(Clock::now()));
    Wait(tcp::socket::wait_read, &Conn::ReceiveThenNext);
  }
  void ReceiveThenNext() {
    MarkBusy();
    Receive();
    NextRequestArrived();
  }
  void NextRequestArrived() {
    whole_deadline_ = After(params_.read_timeout);
    SetDeadline(After(params_.header_timeout));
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
      ClearErrors();
      int r = SSL_write(ssl_.get(), app_out_.data() + app_out_off_, static_cast<int>(n));
      if (r <= 0) {
        ClearErrors();
        return Abort();
      }
      app_out_off_ += static_cast<std::size_t>(r);
      if (wire_.out.size() >= kWriteChunk && SendSome(&Conn::WriteMore) != Sent::kAll) return;
    }
    // The next piece of a file body is read once this one has gone.
    if (file_ && file_->length() > 0) return Send(&Conn::ReadFilePiece);
    file_.reset();
    std::string().swap(app_out_);
    app_out_off_ = 0;
    Send(after_write_);
  }
  void ReadFilePiece() {
    const auto n = std::min<std::int64_t>(file_->length(), static_cast<std::int64_t>(kFilePiece));
    // The file shrank or cannot be read: the promised length cannot be sent.
    if (!ReadFileRange(file_->fd(), file_->offset(), n, app_out_)) return Abort();
    file_->Consume(n);
    app_out_off_ = 0;
    WriteMore();
  }

  // Refuses the request: its reply, then the connection closes after the peer has had time to
  // read it. What the request holds is let go at once.
  void Refuse(std::string reply) {
    writer_.reset();
    parser_.reset();
    std::string().swap(app_in_);
    app_off_ = 0;
    BeginReply(Clock::now() + std::chrono::duration_cast<Clock::duration>(params_.refusal_timeout));
    WriteApp(OwnReply(std::move(reply)), &Conn::CloseDraining);
  }
  // A reply of the listener's own, with the fields that all of them carry.
  std::string OwnReply(std::string reply) const {
    return WithFields(std::move(reply), params_.own_reply_fields);
  }
  void CloseDraining() {
    EndReply();
    Close(true);
  }

  // Ends the connection in order: close_notify, and with drain, the peer's remaining bytes
  // read and dropped first so that it reads the reply instead of a reset.
  void Close(bool drain) {
    drain_ = drain;
    if (handshaken_ && !timed_out_) {
      SSL_set_shutdown(ssl_.get(), SSL_RECEIVED_SHUTDOWN);
      ClearErrors();
      SSL_shutdown(ssl_.get());
      ClearErrors();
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
    char* buf = loop_.scratch();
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

  // A failed read or write, or a deadline that passed: no more bytes are exchanged.
  void Abort() {
    if (closed_) return;
    if (timed_out_ || !handshaken_) return CloseNow();
    // One attempt at close_notify, never waited for.
    SSL_set_shutdown(ssl_.get(), SSL_RECEIVED_SHUTDOWN);
    ClearErrors();
    SSL_shutdown(ssl_.get());
    ClearErrors();
    if (!wire_.out.empty()) {
      (void)::send(sock_.native_handle(), wire_.out.data(), wire_.out.size(), MSG_NOSIGNAL);
    }
    CloseNow();
  }

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    if (held_much_) ReturnFreedMemorySoon();
    boost::system::error_code ignored;
    timer_.cancel();
    // Out of the reserve's view before the socket's descriptor can be another's.
    if (entry_) Descriptors::Get().Unregister(entry_);
    sock_.close(ignored);
    file_.reset();  // its descriptor too goes at once
  }

  const ConnParams& params_;
  Loop& loop_;
  tcp::socket sock_;
  net::steady_timer timer_;
  const platform::SslPtr ssl_;
  const std::string remote_;
  Wire wire_;
  Clock::time_point deadline_ = kNever;
  Clock::time_point armed_ = kNever;
  Clock::time_point whole_deadline_ = kNever;
  Clock::time_point drain_until_ = kNever;
  bool handshaken_ = false;
  bool ticket_owed_ = false;  // a TLS 1.3 session ticket, made with the first request
  bool ticket_made_ = false;  // and its record buffers not yet given back
  bool client_cert_verified_ = false;
  bool timed_out_ = false;
  bool closed_ = false;
  bool keep_alive_ = false;
  bool drain_ = false;
  bool waiting_for_slot_ = false;
  bool holds_slot_ = false;
  SlotKind slot_ = SlotKind::kNone;  // the kind held, or waited for
  // A reply is going out (from Respond or Refuse until it has all gone), due by reply_deadline_;
  // the client last took a byte of it at last_progress_, or later when
  // progress_unstamped_; stalled_: its wait for the client is marked for the reserve.
  bool replying_ = false;
  bool stalled_ = false;
  bool progress_unstamped_ = false;
  Clock::time_point last_progress_;
  std::uint64_t sent_ = 0;               // bytes handed to the socket
  std::uint64_t taken_at_progress_ = 0;  // of them, taken by the client at last_progress_
  Clock::time_point reply_deadline_ = kNever;
  std::shared_ptr<Descriptors::Entry> entry_;  // the reserve's view of the connection
  std::shared_ptr<Awaiting> awaiting_;
  std::optional<FileBody> file_;  // what remains of the reply's file body
  // A large body, a request's or a reply's, has passed through: its memory is to be returned
  // once the connection closes.
  bool held_much_ = false;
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

}  // namespace

std::optional<std::string> StartConnection(const ConnParams& params, Loop& loop,
                                           platform::UniqueFd fd, int family, platform::SslPtr ssl,
                                           std::string remote) {
  tcp::socket sock(loop.ioc());
  boost::system::error_code ec;
  sock.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (ec) return ec.message();
  (void)fd.Release();  // the socket object closes it from here on
  std::shared_ptr<Conn> conn;
  try {
    conn = std::make_shared<Conn>(params, loop, std::move(sock), std::move(ssl), std::move(remote));
  } catch (const std::bad_alloc&) {
    return "out of memory";  // the socket object closed the descriptor as it went
  }
  conn->Start();
  return std::nullopt;
}

}  // namespace rest
