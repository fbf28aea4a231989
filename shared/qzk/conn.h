#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/platform/text/error.h"

namespace qzk {

// A server error code of the coordination store, with the text callers see.
class ZkError final : public platform::ErrorValue {
 public:
  ZkError(int32_t code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string Error() const override { return text_; }
  int32_t Code() const { return code_; }

 private:
  int32_t code_;
  std::string text_;
};

// The shared error values; compare with ==, or use ZkCode for errors that crossed a copy.
extern const platform::Err ErrConnectionClosed;  // "zk: connection closed"
extern const platform::Err ErrUnknown;           // "zk: unknown error"
extern const platform::Err ErrAPIError;          // "zk: api error"
extern const platform::Err ErrNoNode;            // "zk: node does not exist"
extern const platform::Err ErrNoAuth;            // "zk: not authenticated"
extern const platform::Err ErrBadVersion;        // "zk: version conflict"
extern const platform::Err ErrNoChildrenForEphemerals;
extern const platform::Err ErrNodeExists;      // "zk: node already exists"
extern const platform::Err ErrNotEmpty;        // "zk: node has children"
extern const platform::Err ErrSessionExpired;  // "zk: session has been expired by the server"
extern const platform::Err ErrInvalidACL;      // "zk: invalid ACL specified"
extern const platform::Err ErrAuthFailed;      // "zk: client authentication failed"
extern const platform::Err ErrClosing;         // "zk: zookeeper is closing"
extern const platform::Err ErrSessionMoved;
extern const platform::Err ErrNoServer;      // "zk: could not connect to a server"
extern const platform::Err ErrBadArguments;  // "zk: invalid arguments"
extern const platform::Err ErrInvalidPath;   // "zk: invalid path"
extern const platform::Err ErrProtocol;      // "zk: malformed reply from server"

// The error value for a server error code (ErrUnknown for codes without a text of their own).
platform::Err ErrorForCode(int32_t code);
// The code of a store error, 0 for no error, and ErrUnknown's code for other errors.
int32_t ZkCode(const platform::Err& err);

// Node status as the server reports it.
struct Stat {
  int64_t czxid = 0;
  int64_t mzxid = 0;
  int64_t ctime = 0;
  int64_t mtime = 0;
  int32_t version = 0;  // data version, the one conditional writes name
  int32_t cversion = 0;
  int32_t aversion = 0;
  int64_t ephemeral_owner = 0;
  int32_t data_length = 0;
  int32_t num_children = 0;
  int64_t pzxid = 0;
};

// Permissions of an access-list entry.
inline constexpr int32_t kPermRead = 1, kPermWrite = 2, kPermCreate = 4, kPermDelete = 8,
                         kPermAdmin = 16, kPermAll = 31;

struct ACL {
  int32_t perms = 0;
  std::string scheme;  // "digest", "world", ...
  std::string id;      // for digest: user ":" Base64(SHA-1(user ":" password))
  bool operator==(const ACL&) const = default;
};

// The digest access-list entry for a user and password, with the given permissions.
ACL DigestACL(int32_t perms, std::string_view user, std::string_view password);

// Node creation flags.
inline constexpr int32_t kFlagEphemeral = 1, kFlagSequence = 2;

enum class EventType : int32_t {
  kNodeCreated = 1,
  kNodeDeleted = 2,
  kNodeDataChanged = 3,
  kNodeChildrenChanged = 4,
  kSession = -1,
  kNotWatching = -2,  // the watch ended without a change: err says why
};

struct Event {
  EventType type = EventType::kNotWatching;
  std::string path;
  platform::Err err;  // set when the watch ended because the connection closed or expired
};

// A one-shot watch: fired once by the client, waited for by its owner.
class Watch {
 public:
  // Only the first call has an effect.
  void Fire(Event event);
  // Blocks until the watch fires.
  Event Wait();
  // The event if it fires within the time-out.
  std::optional<Event> WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Event> event_;
};

struct ExistsResult {
  bool found = false;
  Stat stat;  // zero when not found
};

struct GetResult {
  std::string data;
  Stat stat;
};

struct GetWResult {
  std::string data;
  Stat stat;
  std::shared_ptr<Watch> watch;  // fires at the next change or deletion of the node
};

// One operation of an atomic multi-operation.
struct Op {
  enum class Kind { kCreate, kSetData, kCheck };
  Kind kind = Kind::kCheck;
  std::string path;
  std::string data;      // kCreate, kSetData
  int32_t version = -1;  // kSetData, kCheck (-1: any version)
  int32_t flags = 0;     // kCreate
  std::vector<ACL> acl;  // kCreate

  static Op Create(std::string path, std::string data, int32_t flags, std::vector<ACL> acl);
  static Op SetData(std::string path, std::string data, int32_t version);
  static Op Check(std::string path, int32_t version);
};

struct OpResult {
  std::string path;  // kCreate: the created path
  Stat stat;         // kSetData: the new status
  platform::Err err;
};

// A session with the coordination store. Safe to use from many threads at once.
class Conn {
 public:
  virtual ~Conn() = default;
  // Adds an authentication (scheme "digest", auth "user:password"); it is sent again by the
  // client after every reconnection.
  virtual platform::Err AddAuth(std::string_view scheme, std::string_view auth) = 0;
  virtual platform::Result<ExistsResult> Exists(std::string_view path) = 0;
  // Returns the created path.
  virtual platform::Result<std::string> Create(std::string_view path, std::string_view data,
                                               int32_t flags, const std::vector<ACL>& acl) = 0;
  virtual platform::Result<GetResult> Get(std::string_view path) = 0;
  // Get with a one-shot watch on the node's data.
  virtual platform::Result<GetWResult> GetW(std::string_view path) = 0;
  // Writes when the node's data version equals version (-1: any); returns the new status.
  virtual platform::Result<Stat> Set(std::string_view path, std::string_view data,
                                     int32_t version) = 0;
  // All operations or none. On failure the error is that of the first failing operation.
  virtual platform::Result<std::vector<OpResult>> Multi(const std::vector<Op>& ops) = 0;
  // Ends the session; pending watches fire with ErrClosing, later calls fail with it.
  virtual void Close() = 0;
};

}  // namespace qzk
