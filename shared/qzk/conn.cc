/*
 * Supplies the parts of the store client that need no connection: shared error values, translation
 * between codes and errors, digest access-list entries, the one-shot watch and the builders for
 * multi-operation steps. A watch is the only type here with shared state: Fire stores one event
 * under the mutex, and the waiting calls hand out copies of it. The operations only carry values
 * for Conn::Multi and check nothing themselves.
 */
#include "shared/qzk/conn.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace qzk {
namespace {

platform::Err Make(int32_t code, const char* text) { return std::make_shared<ZkError>(code, text); }

}  // namespace

// Each value is one object created at start-up, and comparison with == relies on that identity.
// Static initialisers in other source files must not use these, as they may run before the values
// are set.
const platform::Err ErrConnectionClosed = Make(-4, "zk: connection closed");
const platform::Err ErrUnknown = Make(-1, "zk: unknown error");
const platform::Err ErrAPIError = Make(-100, "zk: api error");
const platform::Err ErrNoNode = Make(-101, "zk: node does not exist");
const platform::Err ErrNoAuth = Make(-102, "zk: not authenticated");
const platform::Err ErrBadVersion = Make(-103, "zk: version conflict");
const platform::Err ErrNoChildrenForEphemerals =
    Make(-108, "zk: ephemeral nodes may not have children");
const platform::Err ErrNodeExists = Make(-110, "zk: node already exists");
const platform::Err ErrNotEmpty = Make(-111, "zk: node has children");
const platform::Err ErrSessionExpired = Make(-112, "zk: session has been expired by the server");
const platform::Err ErrInvalidACL = Make(-114, "zk: invalid ACL specified");
const platform::Err ErrAuthFailed = Make(-115, "zk: client authentication failed");
const platform::Err ErrClosing = Make(-116, "zk: zookeeper is closing");
const platform::Err ErrSessionMoved =
    Make(-118, "zk: session moved to another server, so operation is ignored");
const platform::Err ErrNoServer = Make(-1000, "zk: could not connect to a server");
const platform::Err ErrBadArguments = Make(-8, "zk: invalid arguments");
const platform::Err ErrInvalidPath = Make(-1001, "zk: invalid path");
const platform::Err ErrProtocol = Make(-5, "zk: malformed reply from server");

// Returns the shared objects instead of building new ones, so results can be compared with ==.
// Code 0 gives null, which means success. A new error value needs a case here to be reachable from
// its code.
platform::Err ErrorForCode(int32_t code) {
  switch (code) {
    case 0:
      return nullptr;
    case -4:
      return ErrConnectionClosed;
    case -5:
      return ErrProtocol;
    case -8:
      return ErrBadArguments;
    case -100:
      return ErrAPIError;
    case -101:
      return ErrNoNode;
    case -102:
      return ErrNoAuth;
    case -103:
      return ErrBadVersion;
    case -108:
      return ErrNoChildrenForEphemerals;
    case -110:
      return ErrNodeExists;
    case -111:
      return ErrNotEmpty;
    case -112:
      return ErrSessionExpired;
    case -114:
      return ErrInvalidACL;
    case -115:
      return ErrAuthFailed;
    case -116:
      return ErrClosing;
    case -118:
      return ErrSessionMoved;
    default:
      return ErrUnknown;
  }
}

// Looks only at the outermost error. A store error that is wrapped as the cause of another error
// therefore yields -1.
int32_t ZkCode(const platform::Err& err) {
  if (!err) return 0;
  if (auto* z = dynamic_cast<const ZkError*>(err.get())) return z->Code();
  return -1;
}

ACL DigestACL(int32_t perms, std::string_view user, std::string_view password) {
  std::string plain = std::string(user) + ":" + std::string(password);
  unsigned char sum[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), sum);
  // The joined text holds the password, so it is wiped before the string's memory is released.
  OPENSSL_cleanse(plain.data(), plain.size());
  // SHA-1 gives 20 bytes, so this is 4 * 7 + 1 = 29: 28 Base64 characters and the terminating NUL
  // that EVP_EncodeBlock writes. The returned n is 28 and leaves out the NUL.
  unsigned char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, sum, SHA_DIGEST_LENGTH);
  return ACL{perms, "digest",
             std::string(user) + ":" + std::string(reinterpret_cast<char*>(b64), n)};
}

void Watch::Fire(Event event) {
  {
    std::lock_guard lock(mu_);
    if (event_) return;
    event_ = std::move(event);
  }
  // Notifying after the lock is released lets woken threads take the mutex at once. The watch must
  // stay alive until this call returns, even though waiters can already see the event.
  cv_.notify_all();
}

Event Watch::Wait() {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wake-ups and a watch that fired before the wait began, which
  // returns immediately.
  cv_.wait(lock, [&] { return event_.has_value(); });
  return *event_;
}

std::optional<Event> Watch::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // A time-out leaves the watch as it was, so the caller may wait again. A zero time-out works as
  // a poll.
  if (!cv_.wait_for(lock, timeout, [&] { return event_.has_value(); })) return std::nullopt;
  return *event_;
}

Op Op::Create(std::string path, std::string data, int32_t flags, std::vector<ACL> acl) {
  Op op;
  op.kind = Kind::kCreate;
  op.path = std::move(path);
  op.data = std::move(data);
  op.flags = flags;
  op.acl = std::move(acl);
  return op;
}

Op Op::SetData(std::string path, std::string data, int32_t version) {
  Op op;
  op.kind = Kind::kSetData;
  op.path = std::move(path);
  op.data = std::move(data);
  op.version = version;
  return op;
}

// Changes nothing itself, but a version mismatch makes the whole Multi fail, so a write to one
// node can depend on another staying unchanged.
Op Op::Check(std::string path, int32_t version) {
  Op op;
  op.kind = Kind::kCheck;
  op.path = std::move(path);
  op.version = version;
  return op;
}

}  // namespace qzk
