#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shared/platform/net/tls_client.h"
#include "shared/qzk/conn.h"

namespace qzk {

// Opens the byte stream to one server address ("host:port") within the time-out.
using Dialer = std::function<platform::Result<std::unique_ptr<platform::Stream>>(
    std::string_view network, std::string_view address, std::chrono::milliseconds timeout)>;

struct ClientOptions {
  std::chrono::milliseconds session_timeout{1000};  // requested; the server may grant more
  std::chrono::milliseconds connect_timeout{5000};  // per address: dial and session handshake
  // Connect over the whole address list gives up once this has passed (0: no limit), so a long
  // list of addresses that never answer costs this, not connect_timeout for each of them.
  std::chrono::milliseconds connect_budget{0};
  std::chrono::milliseconds retry_pause{1000};  // after every address failed once
  // A server's grant longer than this counts as this: a connection silent for two thirds of it
  // is lost, whatever the peer granted (a peer granting weeks would otherwise hold every request
  // on a silent connection that long).
  std::chrono::milliseconds max_session_timeout{40000};
  Dialer dial;
  // Diagnostics (dial failures, reconnections). Never given credentials.
  std::function<void(std::string_view)> log;
  // Resume this session instead of opening a new one (0: new).
  int64_t session_id = 0;
  std::string session_password;
};

// Client of the store's wire protocol: one session over the given dialer, kept across lost
// connections (the next address is tried and the session resumed; an expired session is
// replaced by a new one). Authentications and data watches are sent again after every
// reconnection. One reader thread per session; requests may come from any thread.
class ZkConn final : public Conn {
 public:
  // Connects to the first address that answers (addresses without a port get 2181; empty
  // pieces are skipped). Fails with ErrNoServer when none does.
  static platform::Result<std::shared_ptr<ZkConn>> Connect(const std::vector<std::string>& servers,
                                                           ClientOptions options);
  ~ZkConn() override;

  platform::Err AddAuth(std::string_view scheme, std::string_view auth) override;
  platform::Result<ExistsResult> Exists(std::string_view path) override;
  platform::Result<std::string> Create(std::string_view path, std::string_view data, int32_t flags,
                                       const std::vector<ACL>& acl) override;
  platform::Result<GetResult> Get(std::string_view path) override;
  platform::Result<GetWResult> GetW(std::string_view path) override;
  platform::Result<Stat> Set(std::string_view path, std::string_view data,
                             int32_t version) override;
  platform::Result<std::vector<OpResult>> Multi(const std::vector<Op>& ops) override;
  void Close() override;

  int64_t SessionId() const;
  std::string SessionPassword() const;
  // Number of times a connection was established (the first one included).
  int Connections() const;

 private:
  struct Reply {
    int32_t err = 0;
    std::string body;
  };
  struct Pending {
    int32_t opcode;
    std::string watch_path;
    std::shared_ptr<Watch> watch;
    std::promise<Reply> promise;
  };
  enum class State { kConnecting, kConnected, kClosed };
  enum class Attempt { kOk, kFailed, kExpired };

  ZkConn(std::vector<std::string> servers, ClientOptions options);
  // Dial and session handshake, each within connect_timeout and neither past until; nothing is
  // dialled once less than a millisecond is left before until.
  Attempt ConnectOne(const std::string& address,
                     platform::Deadline until = platform::Deadline::max());
  void Run(size_t index);
  void ReadLoop();
  platform::Err HandleFrame(std::string_view frame);
  void Lost(const platform::Err& why);
  void EndWatches(const platform::Err& err);
  platform::Result<std::future<Reply>> Send(int32_t opcode, const std::string& body,
                                            int32_t fixed_xid = 0, std::string watch_path = {},
                                            std::shared_ptr<Watch> watch = nullptr);
  platform::Result<Reply> Request(int32_t opcode, const std::string& body, int32_t fixed_xid = 0,
                                  std::string watch_path = {},
                                  std::shared_ptr<Watch> watch = nullptr);
  void Log(const std::string& line) const;

  const std::vector<std::string> servers_;
  const ClientOptions options_;

  mutable std::mutex mu_;  // everything below except what send_mu_ guards
  std::condition_variable cv_;
  State state_ = State::kConnecting;
  bool closing_ = false;
  uint64_t failed_passes_ = 0;
  uint64_t generation_ = 0;  // moves on with every established connection
  int connections_ = 0;
  std::shared_ptr<platform::Stream> stream_;
  std::map<int32_t, std::shared_ptr<Pending>> pending_;
  std::multimap<std::string, std::shared_ptr<Watch>> watches_;
  std::vector<std::pair<std::string, std::string>> auths_;
  int internal_auth_replies_ = 0;
  int64_t session_id_ = 0;
  std::string password_;
  int64_t last_zxid_ = 0;
  std::chrono::milliseconds timeout_{0};
  std::string read_buffer_;

  std::mutex send_mu_;  // order of xids on the wire; taken before mu_
  int32_t next_xid_ = 1;
  std::mutex auth_mu_;  // one user authentication in flight (they share one xid)

  std::thread thread_;
};

}  // namespace qzk
