/*
 * Speaks the ZooKeeper client protocol over one stream at a time. Connect makes the first
 * handshake on the caller's thread, then starts a reader thread that handles incoming frames and,
 * when the stream is lost, resumes the session at the next server. Calls such as Get encode a body
 * and pass it to Send, which files a pending entry under its xid and writes the frame; the reader
 * later completes that entry's promise. mu_ guards the shared state and send_mu_ keeps frames
 * whole on the published stream; where both are needed, send_mu_ comes first.
 */
#include "shared/qzk/zk_client.h"

#include <algorithm>

#include "shared/platform/os/hostpath.h"
#include "shared/qzk/jute.h"
#include "shared/qzk/path.h"

namespace qzk {
namespace {

using platform::Clock;
using platform::Err;
using platform::Fail;

constexpr int32_t kOpCreate = 1, kOpExists = 3, kOpGetData = 4, kOpSetData = 5, kOpPing = 11,
                  kOpCheck = 13, kOpMulti = 14, kOpClose = -11, kOpAuth = 100, kOpSetWatches = 101,
                  kOpError = -1;
// Negative ids mark frames outside the ordinary numbering of requests; HandleFrame sorts incoming
// frames by them.
constexpr int32_t kXidWatch = -1, kXidPing = -2, kXidAuth = -4, kXidSetWatches = -8;
// A longer or negative length is treated as a protocol error, so a corrupt prefix cannot make the
// buffer grow without limit.
constexpr int32_t kMaxFrame = 16 << 20;

// Reads one length-prefixed frame; partial data stays in buf for the next call.
platform::Result<std::string> ReadFrame(platform::Stream& s, std::string& buf,
                                        platform::Deadline deadline) {
  for (;;) {
    if (buf.size() >= 4) {
      jute::Reader r(std::string_view(buf).substr(0, 4));
      int32_t len = r.Int();
      if (len < 0 || len > kMaxFrame) return Fail(ErrProtocol);
      // With a length of 5 and 7 bytes buffered, 9 are needed, so the loop reads on.
      if (buf.size() >= 4 + static_cast<size_t>(len)) {
        std::string frame = buf.substr(4, static_cast<size_t>(len));
        // Bytes past this frame are the start of the next one and must stay.
        buf.erase(0, 4 + static_cast<size_t>(len));
        return frame;
      }
    }
    char tmp[16384];
    auto n = s.Read(tmp, sizeof tmp, deadline);
    // A timeout leaves here too. As nothing is lost from buf, ReadLoop can send a ping and then
    // carry on in the middle of a frame.
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(platform::NewError("EOF"));
    buf.append(tmp, *n);
  }
}

// Below this, an attempt could not wait even a millisecond for its peer: no address is dialled.
constexpr std::chrono::milliseconds kLeastAttempt{1};

bool WorthAnAttempt(platform::Deadline until) {
  // max() stands for no limit and passes without looking at the clock.
  return until == platform::Deadline::max() || until - Clock::now() >= kLeastAttempt;
}

std::string PathRequest(std::string_view path, bool watch) {
  jute::Writer w;
  w.String(path);
  w.Bool(watch);
  return w.bytes();
}

}  // namespace

// Tries the servers in the order given, on the caller's thread, until one accepts, the list ends
// or the budget runs out; the last two give ErrNoServer. The reader thread exists only after
// success.
platform::Result<std::shared_ptr<ZkConn>> ZkConn::Connect(const std::vector<std::string>& servers,
                                                          ClientOptions options) {
  std::vector<std::string> list;
  for (const std::string& s : servers) {
    if (s.empty()) continue;
    // "zk1" becomes "zk1:2181", while "zk1:2281" is kept as it is.
    list.push_back(s.find(':') == std::string::npos ? s + ":2181" : s);
  }
  if (list.empty()) return Fail(platform::NewError("zk: server list must not be empty"));
  if (!options.dial) return Fail(platform::NewError("zk: no dial function"));
  // A budget of zero or less means no overall limit; each step is then bounded by connect_timeout
  // alone.
  const platform::Deadline until = options.connect_budget.count() > 0
                                       ? Clock::now() + options.connect_budget
                                       : platform::Deadline::max();
  std::shared_ptr<ZkConn> c(new ZkConn(std::move(list), std::move(options)));
  for (size_t i = 0; i < c->servers_.size() && WorthAnAttempt(until); ++i) {
    Attempt a = c->ConnectOne(c->servers_[i], until);
    // The server answered but no longer knew the session. ConnectOne has cleared the id by now, so
    // a second try at the same address asks for a new session.
    if (a == Attempt::kExpired) a = c->ConnectOne(c->servers_[i], until);
    if (a == Attempt::kOk) {
      // The thread gets a raw pointer because a shared one would keep the object alive for ever.
      // The destructor joins the thread through Close, so the pointer stays valid while it runs.
      c->thread_ = std::thread([raw = c.get(), i] { raw->Run(i); });
      return c;
    }
  }
  {
    std::lock_guard lock(c->mu_);
    c->state_ = State::kClosed;
  }
  return Fail(ErrNoServer);
}

ZkConn::ZkConn(std::vector<std::string> servers, ClientOptions options)
    : servers_(std::move(servers)), options_(std::move(options)) {
  // A session id and password handed in by the caller let the first handshake resume that session.
  session_id_ = options_.session_id;
  password_ = options_.session_password;
}

ZkConn::~ZkConn() { Close(); }

void ZkConn::Log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

// Dials, performs the session handshake, restores watches and credentials, and only then publishes
// the stream. Until that last step senders see no connection, so their requests cannot get ahead
// of the restored state. kExpired asks the caller to try the same address again.
ZkConn::Attempt ZkConn::ConnectOne(const std::string& address, platform::Deadline until) {
  if (!WorthAnAttempt(until)) return Attempt::kFailed;
  // Each step gets connect_timeout, but never a moment past the budget's end: the end itself is
  // the deadline, so that the attempt uses the whole budget and no later one is left a sliver.
  const auto deadline_from_now = [&] {
    const platform::Deadline now = Clock::now();
    return until - now < options_.connect_timeout ? until : now + options_.connect_timeout;
  };
  const auto dial_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline_from_now() - Clock::now());
  // Rounding down to milliseconds can leave 0 here, so the dial gets at least 1 ms.
  auto dialed = options_.dial("tcp", address, std::max(dial_timeout, kLeastAttempt));
  if (!dialed) {
    Log("failed to connect to " + address + ": " + platform::ErrorText(dialed.error()));
    return Attempt::kFailed;
  }
  std::shared_ptr<platform::Stream> stream(std::move(*dialed));
  // Taken anew after the dial; the handshake and the restore frames below share this one deadline.
  const platform::Deadline deadline = deadline_from_now();
  int64_t session_id, last_zxid;
  std::string password;
  {
    // Copied out so that mu_ is not held during the network calls that follow.
    std::lock_guard lock(mu_);
    session_id = session_id_;
    password = password_;
    last_zxid = last_zxid_;
  }
  jute::Writer w;
  w.Int(0);  // protocol version
  // A server whose own state is older than this zxid turns the client away, so data already seen
  // does not go back in time after a switch.
  w.Long(last_zxid);
  w.Int(static_cast<int32_t>(options_.session_timeout.count()));
  w.Long(session_id);
  w.Buffer(password.empty() ? std::string(16, '\0') : password);
  w.Bool(false);  // read-only not wanted
  if (Err e = stream->Write(w.Framed(), deadline)) {
    Log("failed to send session request to " + address + ": " + e->Error());
    return Attempt::kFailed;
  }
  // Leftovers of the previous connection would be taken for the start of this reply. Bytes that
  // arrive behind the reply stay in the buffer for ReadLoop.
  read_buffer_.clear();
  auto frame = ReadFrame(*stream, read_buffer_, deadline);
  if (!frame) {
    Log("failed to read session reply from " + address + ": " + frame.error()->Error());
    return Attempt::kFailed;
  }
  jute::Reader r(*frame);
  r.Int();  // protocol version
  int32_t timeout = r.Int();
  int64_t new_id = r.Long();
  std::string new_password = r.Buffer();
  if (r.failed()) {
    Log("malformed session reply from " + address);
    return Attempt::kFailed;
  }
  if (timeout <= 0) {
    // The server no longer knows the session: everything tied to it is gone.
    Log("session expired; opening a new session");
    std::lock_guard lock(mu_);
    session_id_ = 0;
    password_.clear();
    last_zxid_ = 0;
    // Watches are not carried over to a new session: each owner is told once and has to set its
    // watch again. Credentials stay in auths_ and are sent again.
    for (auto& [path, watch] : watches_)
      watch->Fire(Event{EventType::kNotWatching, path, ErrSessionExpired});
    watches_.clear();
    return Attempt::kExpired;
  }
  // Taken before mu_, the same order as in Send; the reverse order could deadlock.
  std::lock_guard send(send_mu_);
  std::unique_lock lock(mu_);
  if (closing_) return Attempt::kFailed;
  session_id_ = new_id;
  password_ = new_password;
  // The server chooses the timeout, but the option caps it, which also shortens the ping interval
  // derived from it in ReadLoop.
  timeout_ = std::min(std::chrono::milliseconds(timeout), options_.max_session_timeout);
  // Data watches live on the server per connection: set them again, and anything that changed
  // since the last zxid seen fires at once.
  std::vector<std::string> paths;
  // Several watches may share a path. Equal paths lie next to each other in the multimap, so
  // comparing with the last one is enough: a, a, b gives a, b.
  for (const auto& [path, watch] : watches_) {
    if (paths.empty() || paths.back() != path) paths.push_back(path);
  }
  std::vector<std::string> frames;
  if (!paths.empty()) {
    jute::Writer sw;
    sw.Int(kXidSetWatches);
    sw.Int(kOpSetWatches);
    sw.Long(last_zxid_);
    sw.Int(static_cast<int32_t>(paths.size()));
    for (const auto& p : paths) sw.String(p);
    sw.Int(0);  // exist watches
    sw.Int(0);  // child watches
    frames.push_back(sw.Framed());
  }
  // Credentials belong to the connection, not the session, so a new connection starts without
  // them.
  for (const auto& [scheme, auth] : auths_) {
    jute::Writer aw;
    aw.Int(kXidAuth);
    aw.Int(kOpAuth);
    aw.Int(0);
    aw.String(scheme);
    aw.Buffer(auth);
    frames.push_back(aw.Framed());
  }
  // No pending entry exists for these replies, so HandleFrame counts them off; without the count
  // they would look like an answer to AddAuth or a protocol error.
  internal_auth_replies_ = static_cast<int>(auths_.size());
  // Released for the writes, so a slow peer does not block everyone who needs the shared state.
  lock.unlock();
  for (const auto& f : frames) {
    if (Err e = stream->Write(f, deadline)) {
      Log("failed to restore session state on " + address + ": " + e->Error());
      return Attempt::kFailed;
    }
  }
  lock.lock();
  stream_ = stream;
  state_ = State::kConnected;
  generation_++;
  connections_++;
  lock.unlock();
  // Wakes the callers that wait in Send for a connection.
  cv_.notify_all();
  return Attempt::kOk;
}

// Body of the reader thread: reads until the stream is lost, then goes round the servers until one
// accepts, and repeats until closing_ is set. index is the address now connected.
void ZkConn::Run(size_t index) {
  for (;;) {
    ReadLoop();
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
    }
    // Move on to the next address and resume the session there.
    size_t start = index = (index + 1) % servers_.size();
    for (;;) {
      Attempt a = ConnectOne(servers_[index]);
      if (a == Attempt::kExpired) a = ConnectOne(servers_[index]);
      if (a == Attempt::kOk) break;
      {
        std::lock_guard lock(mu_);
        if (closing_) return;
      }
      index = (index + 1) % servers_.size();
      if (index == start) {
        std::unique_lock lock(mu_);
        // Lets callers waiting in Send give up with ErrNoServer after a full failed pass, instead
        // of waiting for as long as the servers are away.
        failed_passes_++;
        cv_.notify_all();
        // Close cuts the pause short through the same condition variable.
        if (cv_.wait_for(lock, options_.retry_pause, [&] { return closing_; })) return;
      }
    }
  }
}

// Reads and dispatches frames until the stream fails; every way out goes through Lost, so no
// request is left waiting for a reply from a dead stream.
void ZkConn::ReadLoop() {
  std::shared_ptr<platform::Stream> stream;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard lock(mu_);
    stream = stream_;
    timeout = timeout_;
  }
  // With a timeout of 30 s a ping is due every 10 s and 20 s of silence counts as a lost
  // connection, which leaves 10 s to resume the session elsewhere before it expires.
  const auto recv_timeout = timeout * 2 / 3;
  const auto ping_every = timeout / 3;
  auto last_recv = Clock::now();
  auto next_ping = Clock::now() + ping_every;
  for (;;) {
    // The deadline is whichever comes first, the next ping or the silence limit, so a timeout here
    // is routine and the checks below find out which it was.
    auto frame = ReadFrame(*stream, read_buffer_, std::min(last_recv + recv_timeout, next_ping));
    auto now = Clock::now();
    if (!frame) {
      if (!platform::IsTimeout(frame.error())) return Lost(frame.error());
      if (now >= last_recv + recv_timeout) return Lost(platform::NewError("recv timeout"));
      if (now >= next_ping) {
        jute::Writer w;
        w.Int(kXidPing);
        w.Int(kOpPing);
        // Keeps the ping from landing in the middle of a request frame.
        std::lock_guard send(send_mu_);
        if (Err e = stream->Write(w.Framed(), now + ping_every)) return Lost(e);
        next_ping = now + ping_every;
      }
      continue;
    }
    last_recv = now;
    if (Err e = HandleFrame(*frame)) return Lost(e);
  }
}

// Handles one frame on the reader thread. The header takes 16 bytes: xid 4, zxid 8 and error code
// 4. A returned error makes ReadLoop drop the connection.
Err ZkConn::HandleFrame(std::string_view frame) {
  jute::Reader r(frame);
  int32_t xid = r.Int();
  int64_t zxid = r.Long();
  int32_t err = r.Int();
  if (r.failed()) return ErrProtocol;
  std::unique_lock lock(mu_);
  // Frames without a transaction carry no positive zxid and must not overwrite the position, which
  // the next handshake and the restored watches rely on.
  if (zxid > 0) last_zxid_ = zxid;
  switch (xid) {
    case kXidWatch: {
      auto type = static_cast<EventType>(r.Int());
      r.Int();  // keeper state
      std::string path = r.String();
      if (r.failed()) return ErrProtocol;
      if (type == EventType::kNodeDataChanged || type == EventType::kNodeDeleted ||
          type == EventType::kNodeCreated) {
        // A watch fires once, on the server as well as here, so all entries for the path go after
        // the event; an owner who wants more must call GetW again.
        auto [from, to] = watches_.equal_range(path);
        for (auto it = from; it != to; ++it) it->second->Fire(Event{type, path, nullptr});
        watches_.erase(from, to);
      }
      return nullptr;
    }
    case kXidPing:
    case kXidSetWatches:
      return nullptr;
    case kXidAuth:
      // Replies to the credentials resent by ConnectOne come first. Once they are counted off, an
      // auth reply belongs to AddAuth and is looked up like any other request.
      if (internal_auth_replies_ > 0) {
        internal_auth_replies_--;
        if (err != 0)
          Log("authentication after reconnection failed: " + ErrorForCode(err)->Error());
        return nullptr;
      }
      break;
    default:
      break;
  }
  auto it = pending_.find(xid);
  // A reply nobody asked for means the two sides are out of step, so the connection is given up.
  if (it == pending_.end()) return ErrProtocol;
  std::shared_ptr<Pending> p = it->second;
  pending_.erase(it);
  // Entered before the next frame is read, so a change event right behind the reply finds its
  // watch. A failed read set none on the server, and none is kept here.
  if (err == 0 && p->watch) watches_.emplace(p->watch_path, p->watch);
  lock.unlock();
  // The body starts after the 16 header bytes; the method that sent the request decodes it.
  p->promise.set_value(Reply{err, std::string(frame.substr(16))});
  return nullptr;
}

// Takes the stream and the pending requests out under the lock, then fails the requests. Watches
// stay in place, because ConnectOne sets them again on the next connection.
void ZkConn::Lost(const Err& why) {
  std::map<int32_t, std::shared_ptr<Pending>> failed;
  std::shared_ptr<platform::Stream> stream;
  bool closing;
  {
    std::lock_guard lock(mu_);
    closing = closing_;
    failed.swap(pending_);
    stream.swap(stream_);
    // Changes only a connected state, so one that is already closed is not reopened.
    if (state_ == State::kConnected) state_ = State::kConnecting;
    internal_auth_replies_ = 0;
  }
  if (stream) stream->Shutdown();
  if (!closing) Log("connection lost: " + platform::ErrorText(why));
  // A request that fails here may still have been carried out by the server; only its reply is
  // known to be missing.
  for (auto& [xid, p] : failed)
    p->promise.set_exception(std::make_exception_ptr(closing ? ErrClosing : ErrConnectionClosed));
  read_buffer_.clear();
}

// Waits for a connection, files the request and writes it; the reply arrives through the future.
// An error is returned directly only when nothing was sent.
platform::Result<std::future<ZkConn::Reply>> ZkConn::Send(int32_t opcode, const std::string& body,
                                                          int32_t fixed_xid, std::string watch_path,
                                                          std::shared_ptr<Watch> watch) {
  auto p = std::make_shared<Pending>();
  p->opcode = opcode;
  p->watch_path = std::move(watch_path);
  p->watch = std::move(watch);
  std::future<Reply> future = p->promise.get_future();
  for (;;) {
    {
      // Wait for a connection without blocking the reconnection, which takes send_mu_.
      std::unique_lock lock(mu_);
      // Remembered so that an earlier failed pass does not count against this caller; only one
      // that ends from now on makes it give up.
      const uint64_t passes = failed_passes_;
      cv_.wait(lock, [&] {
        return state_ != State::kConnecting || failed_passes_ != passes || closing_;
      });
      // Close sets closing_ before it sends its own request, so that one opcode has to be let
      // through.
      if (state_ == State::kClosed || (closing_ && opcode != kOpClose)) return Fail(ErrClosing);
      if (state_ != State::kConnected) return Fail(ErrNoServer);
    }
    std::lock_guard send(send_mu_);
    std::unique_lock lock(mu_);
    if (state_ != State::kConnected) continue;  // lost in between: wait again
    int32_t xid = fixed_xid;
    // Zero means an ordinary request, numbered from the counter; the auth request brings its own
    // fixed id.
    if (xid == 0) {
      xid = next_xid_++;
      if (next_xid_ <= 0) next_xid_ = 1;
    }
    // Filed before the write, because the reader may receive the reply before Write has returned.
    pending_[xid] = p;
    // Holds its own reference, as Lost may take stream_ away while the write is under way.
    std::shared_ptr<platform::Stream> stream = stream_;
    const auto timeout = timeout_;
    lock.unlock();
    jute::Writer w;
    w.Int(xid);
    w.Int(opcode);
    std::string frame = w.bytes() + body;
    jute::Writer len;
    len.Int(static_cast<int32_t>(frame.size()));
    if (Err e = stream->Write(len.bytes() + frame, Clock::now() + timeout)) {
      // The reader notices the shut stream and fails every pending request.
      Log("write failed: " + e->Error());
      stream->Shutdown();
    }
    // Returned after a failed write too; the error then reaches the caller through the future.
    return future;
  }
}

// Blocks until the reply is there and turns the exception set by Lost back into an error result.
// It must not run on the reader thread, which is the one that completes the future.
platform::Result<ZkConn::Reply> ZkConn::Request(int32_t opcode, const std::string& body,
                                                int32_t fixed_xid, std::string watch_path,
                                                std::shared_ptr<Watch> watch) {
  auto future = Send(opcode, body, fixed_xid, std::move(watch_path), std::move(watch));
  if (!future) return Fail(future.error());
  try {
    return future->get();
  } catch (const Err& e) {
    return Fail(e);
  }
}

platform::Err ZkConn::AddAuth(std::string_view scheme, std::string_view auth) {
  // One call at a time: the auth id has a single slot in pending_, and the removal below relies on
  // the last entry being its own.
  std::lock_guard one(auth_mu_);
  {
    std::lock_guard lock(mu_);
    // Stored before it is sent, so a reconnection in the meantime already includes it.
    auths_.emplace_back(scheme, auth);
  }
  jute::Writer w;
  w.Int(0);
  w.String(scheme);
  w.Buffer(auth);
  auto reply = Request(kOpAuth, w.bytes(), kXidAuth);
  Err err = reply ? ErrorForCode(reply->err) : reply.error();
  // Only a refusal by the server removes the credentials. After a lost connection they stay and go
  // out with the next one.
  if (err == ErrAuthFailed) {
    std::lock_guard lock(mu_);
    auths_.pop_back();
  }
  return err;
}

platform::Result<ExistsResult> ZkConn::Exists(std::string_view path) {
  if (!ValidPath(path)) return Fail(ErrInvalidPath);
  auto reply = Request(kOpExists, PathRequest(path, false));
  if (!reply) return Fail(reply.error());
  // A missing node is a valid answer here, not an error.
  if (reply->err == -101) return ExistsResult{};
  if (reply->err != 0) return Fail(ErrorForCode(reply->err));
  jute::Reader r(reply->body);
  ExistsResult out{true, r.ReadStat()};
  if (r.failed()) return Fail(ErrProtocol);
  return out;
}

platform::Result<std::string> ZkConn::Create(std::string_view path, std::string_view data,
                                             int32_t flags, const std::vector<ACL>& acl) {
  if (!ValidPath(path)) return Fail(ErrInvalidPath);
  jute::Writer w;
  w.String(path);
  w.Buffer(data);
  w.Acls(acl);
  w.Int(flags);
  auto reply = Request(kOpCreate, w.bytes());
  if (!reply) return Fail(reply.error());
  if (reply->err != 0) return Fail(ErrorForCode(reply->err));
  jute::Reader r(reply->body);
  // With a sequence flag the server appends a number to the name, so the created path can differ
  // from the one asked for.
  std::string created = r.String();
  if (r.failed()) return Fail(ErrProtocol);
  return created;
}

platform::Result<GetResult> ZkConn::Get(std::string_view path) {
  if (!ValidPath(path)) return Fail(ErrInvalidPath);
  auto reply = Request(kOpGetData, PathRequest(path, false));
  if (!reply) return Fail(reply.error());
  if (reply->err != 0) return Fail(ErrorForCode(reply->err));
  jute::Reader r(reply->body);
  GetResult out;
  out.data = r.Buffer();
  out.stat = r.ReadStat();
  if (r.failed()) return Fail(ErrProtocol);
  return out;
}

// The watch travels with the request, and HandleFrame enters it when the reply succeeds. The
// caller and watches_ then share it; after an error code it was never entered.
platform::Result<GetWResult> ZkConn::GetW(std::string_view path) {
  if (!ValidPath(path)) return Fail(ErrInvalidPath);
  auto watch = std::make_shared<Watch>();
  auto reply = Request(kOpGetData, PathRequest(path, true), 0, std::string(path), watch);
  if (!reply) return Fail(reply.error());
  if (reply->err != 0) return Fail(ErrorForCode(reply->err));
  jute::Reader r(reply->body);
  GetWResult out;
  out.data = r.Buffer();
  out.stat = r.ReadStat();
  out.watch = watch;
  if (r.failed()) return Fail(ErrProtocol);
  return out;
}

namespace {

// The name of a node's write where a test may cut it: "zk:" and the node's own name.
std::string WriteName(std::string_view path) {
  // "/a/b/g1" gives "zk:g1". Without a slash, npos + 1 wraps to 0 and the whole text is kept.
  return "zk:" + std::string(path.substr(path.rfind('/') + 1));
}

}  // namespace

// The server applies the write only if version equals the node's current one, which lets a caller
// detect a change since its read; -1 matches any version.
platform::Result<Stat> ZkConn::Set(std::string_view path, std::string_view data, int32_t version) {
  if (!ValidPath(path)) return Fail(ErrInvalidPath);
  platform::BeforeWrite(WriteName(path));
  jute::Writer w;
  w.String(path);
  w.Buffer(data);
  w.Int(version);
  auto reply = Request(kOpSetData, w.bytes());
  if (!reply) return Fail(reply.error());
  if (reply->err != 0) return Fail(ErrorForCode(reply->err));
  jute::Reader r(reply->body);
  Stat s = r.ReadStat();
  if (r.failed()) return Fail(ErrProtocol);
  return s;
}

// Sends the operations as one transaction that is applied as a whole or not at all. Each operation
// is preceded by a small header, and a header marked done ends the list in both directions.
platform::Result<std::vector<OpResult>> ZkConn::Multi(const std::vector<Op>& ops) {
  std::string name;
  // Two nodes a and b give "zk:a+zk:b".
  for (const Op& op : ops) name += (name.empty() ? "" : "+") + WriteName(op.path);
  platform::BeforeWrite(name);
  jute::Writer w;
  for (const Op& op : ops) {
    if (!ValidPath(op.path)) return Fail(ErrInvalidPath);
    switch (op.kind) {
      case Op::Kind::kCreate:
        w.Int(kOpCreate);
        w.Bool(false);
        w.Int(-1);
        w.String(op.path);
        w.Buffer(op.data);
        w.Acls(op.acl);
        w.Int(op.flags);
        break;
      case Op::Kind::kSetData:
        w.Int(kOpSetData);
        w.Bool(false);
        w.Int(-1);
        w.String(op.path);
        w.Buffer(op.data);
        w.Int(op.version);
        break;
      case Op::Kind::kCheck:
        w.Int(kOpCheck);
        w.Bool(false);
        w.Int(-1);
        w.String(op.path);
        w.Int(op.version);
        break;
    }
  }
  w.Int(-1);
  w.Bool(true);
  w.Int(-1);
  auto reply = Request(kOpMulti, w.bytes());
  if (!reply) return Fail(reply.error());
  jute::Reader r(reply->body);
  std::vector<OpResult> results;
  // Holds the real cause of a failed transaction. If the second of three operations fails, the
  // codes may read 0, -110, -2: the 0 is no error, -110 is kept here, and -2 is passed over.
  Err first;
  while (!r.failed() && !r.done()) {
    int32_t type = r.Int();
    bool done = r.Bool();
    r.Int();
    if (done) break;
    OpResult res;
    switch (type) {
      case kOpError: {
        int32_t code = r.Int();
        // Operations after the failing one report a runtime inconsistency (-2), not the cause.
        if (code != 0 && code != -2 && !first) first = ErrorForCode(code);
        if (code != 0) res.err = ErrorForCode(code);
        break;
      }
      case kOpCreate:
        res.path = r.String();
        break;
      case kOpSetData:
        res.stat = r.ReadStat();
        break;
      case kOpCheck:
        break;
      default:
        return Fail(ErrProtocol);
    }
    results.push_back(std::move(res));
  }
  // A reply cut short still reports the server's own error code when there is one.
  if (r.failed()) return Fail(reply->err != 0 ? ErrorForCode(reply->err) : ErrProtocol);
  if (first) return Fail(first);
  // Catches a failure whose body named no cause.
  if (reply->err != 0) return Fail(ErrorForCode(reply->err));
  // One result per operation, in order, so callers can match them by index.
  if (results.size() != ops.size()) return Fail(ErrProtocol);
  return results;
}

// Takes the whole set out in one step, so a watch fired here can no longer be found and fired by
// HandleFrame.
void ZkConn::EndWatches(const Err& err) {
  std::multimap<std::string, std::shared_ptr<Watch>> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(watches_);
  }
  for (auto& [path, watch] : ended) watch->Fire(Event{EventType::kNotWatching, path, err});
}

// Ends the session, stops the reader thread and then ends the watches. A second call returns at
// once, even while the first is still at work. It must not be called on the reader thread, which
// it joins.
void ZkConn::Close() {
  bool connected;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    connected = state_ == State::kConnected;
  }
  // Wakes callers waiting in Send and a reader in its retry pause, so that both notice closing_.
  cv_.notify_all();
  if (connected && thread_.joinable()) {
    // Ends the session at once instead of letting it time out on the server.
    auto reply = Send(kOpClose, "");
    // Bounded, so a server that does not answer delays closing by two seconds at most.
    if (reply) reply->wait_for(std::chrono::seconds(2));
  }
  std::shared_ptr<platform::Stream> stream;
  {
    std::lock_guard lock(mu_);
    stream = stream_;
  }
  // Unblocks a reader that sits in Read; without it the join below could wait until the next read
  // deadline or longer.
  if (stream) stream->Shutdown();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mu_);
    state_ = State::kClosed;
  }
  cv_.notify_all();
  // Comes last: with the reader thread joined, nothing can enter a new watch any more.
  EndWatches(ErrClosing);
}

int64_t ZkConn::SessionId() const {
  std::lock_guard lock(mu_);
  return session_id_;
}

std::string ZkConn::SessionPassword() const {
  std::lock_guard lock(mu_);
  return password_;
}

int ZkConn::Connections() const {
  std::lock_guard lock(mu_);
  // Counts each successful handshake, the first one included, so a value above 1 means the client
  // has reconnected.
  return connections_;
}

}  // namespace qzk
