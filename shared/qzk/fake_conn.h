#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/qzk/conn.h"

namespace qzk {

// An in-memory node tree shared by the fake sessions opened on it, so that a test can reconnect
// (or look at the tree) and see what an earlier session wrote.
class FakeStore {
 public:
  struct Node {
    std::string data;
    Stat stat;
    std::vector<ACL> acl;
  };

  // A copy of the node, if it exists.
  std::optional<Node> Get(const std::string& path) const;
  // Every path, sorted ("/" excluded).
  std::vector<std::string> Paths() const;
  // Puts a node in place as a test precondition (parents are not checked).
  void Put(const std::string& path, std::string data, std::vector<ACL> acl = {});
  // Writes as another client would: the data version moves on and data watches fire.
  void Write(const std::string& path, std::string data);
  // Removes a node as another client would; its watches fire with a deletion event.
  void Delete(const std::string& path);

 private:
  friend class FakeConn;
  struct Watcher {
    const void* owner;
    std::shared_ptr<Watch> watch;
  };
  void FireLocked(const std::string& path, EventType type);
  void EndWatchesLocked(const void* owner, const platform::Err& err);
  void SetLocked(const std::string& path, std::string_view data, Stat* out);

  mutable std::mutex mu_;
  std::map<std::string, Node> nodes_;
  std::multimap<std::string, Watcher> watches_;
  int64_t zxid_ = 0;
  int64_t sequence_ = 0;
};

// A Conn over a FakeStore with the server's rules for paths, parents, versions, multi and
// one-shot data watches. Access lists are stored but not enforced.
class FakeConn final : public Conn {
 public:
  explicit FakeConn(std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>());
  ~FakeConn() override;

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

  // Test controls.
  // Called before every operation with its name ("exists", "create", "get", "getw", "set",
  // "multi", "auth") and path; an error it returns is the operation's result.
  void InjectError(std::function<platform::Err(std::string_view op, std::string_view path)> hook);
  // Ends every pending watch with ErrSessionExpired, as a real session expiry does.
  void ExpireSession();
  const std::shared_ptr<FakeStore>& store() const { return store_; }
  std::vector<std::string> Auths() const;
  bool closed() const;
  // Number of operations called, by name.
  int Calls(std::string_view op) const;

 private:
  platform::Err Before(std::string_view op, std::string_view path);

  std::shared_ptr<FakeStore> store_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::string> auths_;
  std::map<std::string, int> calls_;
  std::function<platform::Err(std::string_view, std::string_view)> hook_;
};

}  // namespace qzk
