#include "shared/qzk/zk_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "shared/qzk/jute.h"

namespace {

using namespace std::chrono_literals;

// A scripted server on one end of a socket pair: each dial hands the client a new pair and
// runs the next script on the other end.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd)>;
  ~ScriptedServer() {
    for (auto& t : threads_) t.join();
  }
  void Add(Script s) { scripts_.push_back(std::move(s)); }
  qzk::Dialer Dialer() {
    return [this](
               std::string_view, std::string_view,
               std::chrono::milliseconds) -> platform::Result<std::unique_ptr<platform::Stream>> {
      std::lock_guard lock(mu_);
      if (scripts_.empty()) return platform::Fail(platform::NewError("connection refused"));
      int sv[2];
      ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
      threads_.emplace_back([s = scripts_.front(), fd = sv[1]] {
        s(fd);
        ::close(fd);
      });
      scripts_.pop_front();
      return std::unique_ptr<platform::Stream>(new platform::FdStream(platform::UniqueFd(sv[0])));
    };
  }

 private:
  std::mutex mu_;
  std::deque<Script> scripts_;
  std::vector<std::thread> threads_;
};

// One length-prefixed frame, or "" at the end of the stream.
std::string ReadFrame(int fd) {
  auto read_n = [&](size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd, out.data() + got, n - got);
      if (r <= 0) return std::string();
      got += static_cast<size_t>(r);
    }
    return out;
  };
  std::string len = read_n(4);
  if (len.empty()) return "";
  qzk::jute::Reader r(len);
  return read_n(static_cast<size_t>(r.Int()));
}

void Send(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

std::string SessionReply(int32_t granted = 4000) {
  qzk::jute::Writer w;
  w.Int(0);
  w.Int(granted);
  w.Long(0x1234);
  w.Buffer(std::string(16, 'p'));
  w.Bool(false);
  return w.Framed();
}

// Accepts the session, reads one request and answers it with `reply(xid)`.
ScriptedServer::Script AnswerOne(std::function<std::string(int32_t xid)> reply) {
  return [reply](int fd) {
    ReadFrame(fd);
    Send(fd, SessionReply());
    std::string req = ReadFrame(fd);
    if (req.empty()) return;
    qzk::jute::Reader r(req);
    Send(fd, reply(r.Int()));
    ReadFrame(fd);  // until the client goes away
  };
}

std::string Header(int32_t xid, int32_t err) {
  qzk::jute::Writer w;
  w.Int(xid);
  w.Long(1);
  w.Int(err);
  return w.bytes();
}

std::string Framed(const std::string& body) {
  qzk::jute::Writer len;
  len.Int(static_cast<int32_t>(body.size()));
  return len.bytes() + body;
}

qzk::ClientOptions Options(ScriptedServer& s) {
  qzk::ClientOptions o;
  o.dial = s.Dialer();
  o.connect_timeout = 2s;
  o.retry_pause = 50ms;
  return o;
}

TEST(ZkConn, BrokenSessionRepliesFailTheConnect) {
  const std::vector<std::pair<std::string, ScriptedServer::Script>> cases = {
      {"closes at once", [](int) {}},
      {"closes mid-reply",
       [](int fd) {
         ReadFrame(fd);
         Send(fd, SessionReply().substr(0, 12));
       }},
      {"short record",
       [](int fd) {
         ReadFrame(fd);
         Send(fd, Framed("\x00\x00\x00\x00"));
       }},
      {"absurd length",
       [](int fd) {
         ReadFrame(fd);
         Send(fd, "\x7f\xff\xff\xff");
       }},
  };
  for (const auto& [name, script] : cases) {
    SCOPED_TRACE(name);
    ScriptedServer server;
    server.Add(script);
    auto c = qzk::ZkConn::Connect({"h:1"}, Options(server));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), qzk::ErrNoServer);
  }
}

// A stream to a server that takes the session request and never answers: it records the
// deadlines it is given, and its read ends, with the time-out error, `early` before its deadline
// (a wait rounded to whole milliseconds ends up to one before it).
class UnansweredStream final : public platform::Stream {
 public:
  UnansweredStream(std::chrono::microseconds early, std::vector<platform::Deadline>& deadlines)
      : early_(early), deadlines_(deadlines) {}
  platform::Result<size_t> Read(char*, size_t, platform::Deadline deadline) override {
    deadlines_.push_back(deadline);
    std::this_thread::sleep_until(deadline - early_);
    return platform::Fail(platform::TimeoutError());
  }
  platform::Err Write(std::string_view, platform::Deadline deadline) override {
    deadlines_.push_back(deadline);
    return nullptr;
  }
  void Shutdown() override {}

 private:
  const std::chrono::microseconds early_;
  std::vector<platform::Deadline>& deadlines_;
};

// Twenty addresses that take the session request and never answer: the first attempt waits
// until the budget's end, which is its deadline, and no other address is dialled, however late
// the attempt's wait ends or the machine runs. With the per-address time-out of a minute each,
// the list would take twenty.
TEST(ZkConn, ConnectStopsAtItsBudget) {
  constexpr auto kBudget = 200ms;
  const std::vector<std::pair<std::string, std::optional<std::chrono::microseconds>>> cases = {
      {"read ends at its deadline", 0us},
      {"read ends just before its deadline", 500us},
      {"socket of a silent server", std::nullopt},
  };
  for (const auto& [name, early] : cases) {
    SCOPED_TRACE(name);
    ScriptedServer server;
    for (int i = 0; i < 20; ++i) {
      server.Add([](int fd) {
        ReadFrame(fd);  // the session request
        ReadFrame(fd);  // nothing more: until the client gives up and closes
      });
    }
    auto silent = server.Dialer();
    std::vector<std::pair<platform::Deadline, std::chrono::milliseconds>> dials;
    std::vector<platform::Deadline> deadlines;
    qzk::ClientOptions o = Options(server);
    o.connect_timeout = 60s;
    o.connect_budget = kBudget;
    o.dial = [&](std::string_view network, std::string_view address,
                 std::chrono::milliseconds timeout)
        -> platform::Result<std::unique_ptr<platform::Stream>> {
      dials.emplace_back(platform::Clock::now(), timeout);
      if (!early) return silent(network, address, timeout);
      return std::unique_ptr<platform::Stream>(new UnansweredStream(*early, deadlines));
    };
    std::vector<std::string> servers;
    for (int i = 0; i < 20; ++i) servers.push_back("h" + std::to_string(i) + ":1");
    const platform::Deadline before = platform::Clock::now();
    auto c = qzk::ZkConn::Connect(servers, std::move(o));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), qzk::ErrNoServer);
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_LE(dials[0].second, kBudget);
    EXPECT_GE(dials[0].second, 1ms);
    EXPECT_GE(platform::Clock::now() - before, kBudget - early.value_or(0us));
    if (!early) continue;
    // The session request's write and the reply's read, each with the budget's end itself.
    ASSERT_EQ(deadlines.size(), 2u);
    EXPECT_EQ(deadlines[0], deadlines[1]);
    EXPECT_GE(deadlines[0], before + kBudget);
    EXPECT_LE(deadlines[0], dials[0].first + kBudget);
  }
}

// A peer that grants a session of weeks and then says nothing: the connection is lost after
// two thirds of the longest session time-out the client accepts, and the request fails.
TEST(ZkConn, SilentPeerWithAHugeGrantDoesNotHoldRequests) {
  ScriptedServer server;
  server.Add([](int fd) {
    ReadFrame(fd);
    Send(fd, SessionReply(0x7fffffff));
    while (!ReadFrame(fd).empty()) {
    }
  });
  qzk::ClientOptions o = Options(server);
  o.max_session_timeout = 300ms;
  auto c = qzk::ZkConn::Connect({"h:1"}, std::move(o));
  ASSERT_TRUE(c) << platform::ErrorText(c.error());
  auto r = (*c)->Exists("/kandorwell");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == qzk::ErrConnectionClosed || r.error() == qzk::ErrNoServer)
      << platform::ErrorText(r.error());
  (*c)->Close();
}

TEST(ZkConn, BrokenRepliesFailTheRequestWithoutHanging) {
  std::string stat_bytes(68, '\0');
  const std::vector<std::tuple<std::string, ScriptedServer::Script, platform::Err>> cases = {
      {"closes mid-reply",
       AnswerOne([](int32_t xid) { return Framed(Header(xid, 0)).substr(0, 9); }),
       qzk::ErrConnectionClosed},
      {"unknown xid", AnswerOne([](int32_t xid) { return Framed(Header(xid + 7, 0)); }),
       qzk::ErrConnectionClosed},
      {"negative length", AnswerOne([](int32_t) { return std::string("\xff\xff\xff\xf0", 4); }),
       qzk::ErrConnectionClosed},
      {"truncated body", AnswerOne([](int32_t xid) { return Framed(Header(xid, 0) + "\x00\x00"); }),
       qzk::ErrProtocol},
      {"data longer than the record", AnswerOne([&](int32_t xid) {
         qzk::jute::Writer w;
         w.Int(1000);
         return Framed(Header(xid, 0) + w.bytes() + "abc" + stat_bytes);
       }),
       qzk::ErrProtocol},
      {"server error", AnswerOne([](int32_t xid) { return Framed(Header(xid, -101)); }),
       qzk::ErrNoNode},
      {"unknown server error", AnswerOne([](int32_t xid) { return Framed(Header(xid, -999)); }),
       qzk::ErrUnknown},
  };
  for (const auto& [name, script, want] : cases) {
    SCOPED_TRACE(name);
    ScriptedServer server;
    server.Add(script);
    auto c = qzk::ZkConn::Connect({"h:1"}, Options(server));
    ASSERT_TRUE(c) << platform::ErrorText(c.error());
    auto got = (*c)->Get("/a");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), want) << platform::ErrorText(got.error());
    (*c)->Close();
  }
}

TEST(ZkConn, LostConnectionMovesToTheNextAddressAndResumesTheSession) {
  ScriptedServer server;
  std::vector<std::string> session_requests;
  std::mutex mu;
  // First server: session, then it drops the connection on the first request.
  server.Add([&](int fd) {
    std::string req = ReadFrame(fd);
    {
      std::lock_guard lock(mu);
      session_requests.push_back(req);
    }
    Send(fd, SessionReply());
    ReadFrame(fd);  // the auth packet
    Send(fd, Framed(Header(-4, 0)));
    ReadFrame(fd);
  });
  // Second server: checks the resumed session, answers the re-sent auth and one get.
  server.Add([&](int fd) {
    std::string req = ReadFrame(fd);
    {
      std::lock_guard lock(mu);
      session_requests.push_back(req);
    }
    Send(fd, SessionReply());
    std::string auth = ReadFrame(fd);
    qzk::jute::Reader ar(auth);
    EXPECT_EQ(ar.Int(), -4);
    EXPECT_EQ(ar.Int(), 100);
    Send(fd, Framed(Header(-4, 0)));
    std::string get = ReadFrame(fd);
    qzk::jute::Reader gr(get);
    int32_t xid = gr.Int();
    qzk::jute::Writer w;
    w.Buffer("value");
    w.Bytes(std::string(68, '\0'));
    Send(fd, Framed(Header(xid, 0) + w.bytes()));
    ReadFrame(fd);
  });
  auto c = qzk::ZkConn::Connect({"first:1", "", "second:2"}, Options(server));
  ASSERT_TRUE(c);
  ASSERT_EQ((*c)->AddAuth("digest", "u:p"), nullptr);
  auto lost = (*c)->Get("/a");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), qzk::ErrConnectionClosed);
  platform::Result<qzk::GetResult> got = platform::Fail(nullptr);
  for (int i = 0; i < 50 && !got; ++i) got = (*c)->Get("/a");
  ASSERT_TRUE(got) << platform::ErrorText(got.error());
  EXPECT_EQ(got->data, "value");
  (*c)->Close();
  ASSERT_EQ(session_requests.size(), 2u);
  qzk::jute::Reader first(session_requests[0]), second(session_requests[1]);
  first.Int(), first.Long(), first.Int();
  second.Int(), second.Long(), second.Int();
  EXPECT_EQ(first.Long(), 0);        // a new session
  EXPECT_EQ(second.Long(), 0x1234);  // the same one resumed
  EXPECT_EQ(second.Buffer(), std::string(16, 'p'));
}

TEST(ZkConn, ClosePendingWatchesAndLaterCalls) {
  ScriptedServer server;
  server.Add(AnswerOne([](int32_t xid) {
    qzk::jute::Writer w;
    w.Buffer("v");
    w.Bytes(std::string(68, '\0'));
    return Framed(Header(xid, 0) + w.bytes());
  }));
  auto c = qzk::ZkConn::Connect({"h"}, Options(server));
  ASSERT_TRUE(c);
  auto got = (*c)->GetW("/a");
  ASSERT_TRUE(got) << platform::ErrorText(got.error());
  (*c)->Close();
  auto event = got->watch->WaitFor(1s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, qzk::EventType::kNotWatching);
  EXPECT_EQ(event->err, qzk::ErrClosing);
  EXPECT_EQ((*c)->Exists("/a").error(), qzk::ErrClosing);
}

TEST(ZkConn, RefusesBadPathsAndEmptyServerLists) {
  EXPECT_FALSE(qzk::ZkConn::Connect({"", ""}, qzk::ClientOptions{}));
  ScriptedServer server;
  server.Add(AnswerOne([](int32_t xid) { return Framed(Header(xid, 0)); }));
  auto c = qzk::ZkConn::Connect({"h:1"}, Options(server));
  ASSERT_TRUE(c);
  for (const char* path : {"", "a", "/a/", "/a//b", "/a/./b", "/.."}) {
    EXPECT_EQ((*c)->Get(path).error(), qzk::ErrInvalidPath) << path;
  }
  (*c)->Close();
}

}  // namespace
