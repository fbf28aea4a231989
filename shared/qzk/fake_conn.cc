/*
 * Carries out node operations on an in-memory tree in place of a server. Each FakeConn operation
 * first passes Before, which counts it and may refuse it, and then does its work under the store's
 * mutex. GetW registers one-shot watches in the store, and data changes, deletions and the end of
 * a session fire them. The session's mutex and the store's mutex are never held together, so they
 * need no locking order.
 */
#include "shared/qzk/fake_conn.h"

#include <cstdio>

#include "shared/qzk/path.h"

namespace qzk {
namespace {

// Needs a path with a slash in it, which ValidPath has ensured for the callers. "/a/b" gives "/a",
// and "/a" gives "/" rather than an empty string.
std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::optional<FakeStore::Node> FakeStore::Get(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeStore::Paths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [path, node] : nodes_) out.push_back(path);
  return out;
}

// Fires no watch. Over an existing node it replaces data and access list but leaves the data
// version as it was.
void FakeStore::Put(const std::string& path, std::string data, std::vector<ACL> acl) {
  std::lock_guard lock(mu_);
  Node& n = nodes_[path];
  n.data = std::move(data);
  n.acl = std::move(acl);
  n.stat.czxid = n.stat.mzxid = ++zxid_;
  n.stat.data_length = static_cast<int32_t>(n.data.size());
}

void FakeStore::Write(const std::string& path, std::string data) {
  std::lock_guard lock(mu_);
  // SetLocked would create a missing node, so the check makes a write to an absent path do
  // nothing.
  if (nodes_.count(path)) SetLocked(path, data, nullptr);
}

void FakeStore::Delete(const std::string& path) {
  std::lock_guard lock(mu_);
  if (nodes_.erase(path)) FireLocked(path, EventType::kNodeDeleted);
}

// The caller holds mu_. Erasing the entries after firing is what makes a watch one-shot: a client
// must call GetW again to see the next change.
void FakeStore::FireLocked(const std::string& path, EventType type) {
  auto [from, to] = watches_.equal_range(path);
  for (auto it = from; it != to; ++it) it->second.watch->Fire(Event{type, path, nullptr});
  watches_.erase(from, to);
}

// Ends the watches of one session only; those of other sessions on the same paths stay pending.
// The caller holds mu_.
void FakeStore::EndWatchesLocked(const void* owner, const platform::Err& err) {
  for (auto it = watches_.begin(); it != watches_.end();) {
    if (it->second.owner == owner) {
      it->second.watch->Fire(Event{EventType::kNotWatching, it->first, err});
      it = watches_.erase(it);
    } else {
      ++it;
    }
  }
}

// The caller holds mu_ and has checked that the node exists. The version goes up by one on each
// write, from 0 to 1 on the first after a create, while zxid_ counts changes across the whole
// store.
void FakeStore::SetLocked(const std::string& path, std::string_view data, Stat* out) {
  Node& n = nodes_[path];
  n.data = std::string(data);
  n.stat.version++;
  n.stat.mzxid = ++zxid_;
  n.stat.data_length = static_cast<int32_t>(n.data.size());
  if (out) *out = n.stat;
  FireLocked(path, EventType::kNodeDataChanged);
}

FakeConn::FakeConn(std::shared_ptr<FakeStore> store) : store_(std::move(store)) {}

FakeConn::~FakeConn() { Close(); }

void FakeConn::InjectError(
    std::function<platform::Err(std::string_view op, std::string_view path)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

// The call is counted even when it is then refused. A closed session answers ErrClosing before the
// hook is asked, and the hook comes before the path check, so an injected error wins over
// ErrInvalidPath.
platform::Err FakeConn::Before(std::string_view op, std::string_view path) {
  std::function<platform::Err(std::string_view, std::string_view)> hook;
  {
    std::lock_guard lock(mu_);
    calls_[std::string(op)]++;
    if (closed_) return ErrClosing;
    // The hook is copied so that it runs without mu_ held; it can then call Calls or InjectError
    // on this session without deadlock.
    hook = hook_;
  }
  if (hook) {
    if (platform::Err e = hook(op, path)) return e;
  }
  // These two operations pass an empty path here; Multi checks the path of each of its operations
  // itself.
  if (op != "auth" && op != "multi" && !ValidPath(path)) return ErrInvalidPath;
  return nullptr;
}

platform::Err FakeConn::AddAuth(std::string_view scheme, std::string_view auth) {
  if (platform::Err e = Before("auth", "")) return e;
  std::lock_guard lock(mu_);
  auths_.push_back(std::string(scheme) + ":" + std::string(auth));
  return nullptr;
}

platform::Result<ExistsResult> FakeConn::Exists(std::string_view path) {
  if (platform::Err e = Before("exists", path)) return platform::Fail(e);
  std::lock_guard lock(store_->mu_);
  auto it = store_->nodes_.find(std::string(path));
  // The root counts as existing, with a default Stat, even when the tree holds no entry for it.
  if (path == "/") return ExistsResult{true, {}};
  if (it == store_->nodes_.end()) return ExistsResult{};
  return ExistsResult{true, it->second.stat};
}

platform::Result<std::string> FakeConn::Create(std::string_view path_in, std::string_view data,
                                               int32_t flags, const std::vector<ACL>& acl) {
  if (platform::Err e = Before("create", path_in)) return platform::Fail(e);
  std::lock_guard lock(store_->mu_);
  std::string path(path_in);
  if (path == "/") return platform::Fail(ErrNodeExists);
  if (acl.empty()) return platform::Fail(ErrInvalidACL);
  // Taken before the sequence suffix is added; the suffix has no slash, so the parent is the same
  // either way.
  std::string parent = Parent(path);
  if (parent != "/" && !store_->nodes_.count(parent)) return platform::Fail(ErrNoNode);
  // The counter belongs to the store, not to the parent node. With sequence_ at 7, "/a/n-" becomes
  // "/a/n-0000000007", and the caller learns the final name from the result.
  if (flags & kFlagSequence) {
    char seq[16];
    std::snprintf(seq, sizeof seq, "%010lld", static_cast<long long>(store_->sequence_++));
    path += seq;
  }
  if (store_->nodes_.count(path)) return platform::Fail(ErrNodeExists);
  FakeStore::Node& n = store_->nodes_[path];
  n.data = std::string(data);
  n.acl = acl;
  n.stat.czxid = n.stat.mzxid = ++store_->zxid_;
  n.stat.data_length = static_cast<int32_t>(n.data.size());
  if (flags & kFlagEphemeral) n.stat.ephemeral_owner = 1;
  return path;
}

platform::Result<GetResult> FakeConn::Get(std::string_view path) {
  if (platform::Err e = Before("get", path)) return platform::Fail(e);
  std::lock_guard lock(store_->mu_);
  auto it = store_->nodes_.find(std::string(path));
  if (it == store_->nodes_.end()) return platform::Fail(ErrNoNode);
  return GetResult{it->second.data, it->second.stat};
}

platform::Result<GetWResult> FakeConn::GetW(std::string_view path) {
  if (platform::Err e = Before("getw", path)) return platform::Fail(e);
  std::lock_guard lock(store_->mu_);
  auto it = store_->nodes_.find(std::string(path));
  if (it == store_->nodes_.end()) return platform::Fail(ErrNoNode);
  auto watch = std::make_shared<Watch>();
  // Registered under the same lock as the read, so no change can slip in between the returned data
  // and the watch. The owner pointer lets Close and ExpireSession find this session's watches.
  store_->watches_.emplace(std::string(path), FakeStore::Watcher{this, watch});
  return GetWResult{it->second.data, it->second.stat, watch};
}

platform::Result<Stat> FakeConn::Set(std::string_view path, std::string_view data,
                                     int32_t version) {
  if (platform::Err e = Before("set", path)) return platform::Fail(e);
  std::lock_guard lock(store_->mu_);
  auto it = store_->nodes_.find(std::string(path));
  if (it == store_->nodes_.end()) return platform::Fail(ErrNoNode);
  // Version -1 matches whatever the node has; otherwise a caller holding version 2 fails once
  // another write has made it 3.
  if (version != -1 && version != it->second.stat.version) return platform::Fail(ErrBadVersion);
  Stat out;
  store_->SetLocked(std::string(path), data, &out);
  return out;
}

// Works in two passes under one lock: the first only checks, the second applies. Nothing can
// change in between, so the second pass has no failure to handle.
platform::Result<std::vector<OpResult>> FakeConn::Multi(const std::vector<Op>& ops) {
  if (platform::Err e = Before("multi", "")) return platform::Fail(e);
  std::lock_guard lock(store_->mu_);
  // Check every operation against the tree as the earlier ones would leave it.
  std::map<std::string, std::optional<int32_t>> overlay;  // path -> version (nullopt: absent)
  // The overlay hides the tree. After a create of "/a" in the same batch, "/a/b" finds its parent
  // and a set of "/a" must name version 0 or -1; a further set must name 1 or -1.
  auto version_of = [&](const std::string& p) -> std::optional<int32_t> {
    if (auto o = overlay.find(p); o != overlay.end()) return o->second;
    auto it = store_->nodes_.find(p);
    if (it == store_->nodes_.end()) return std::nullopt;
    return it->second.stat.version;
  };
  for (const Op& op : ops) {
    platform::Err err;
    if (!ValidPath(op.path)) {
      err = ErrInvalidPath;
    } else if (op.kind == Op::Kind::kCreate) {
      std::string parent = Parent(op.path);
      if (version_of(op.path)) {
        err = ErrNodeExists;
      } else if (parent != "/" && !version_of(parent)) {
        err = ErrNoNode;
      } else if (op.acl.empty()) {
        err = ErrInvalidACL;
      } else {
        overlay[op.path] = 0;
      }
    } else {
      auto v = version_of(op.path);
      if (!v) {
        err = ErrNoNode;
      } else if (op.version != -1 && op.version != *v) {
        err = ErrBadVersion;
      } else if (op.kind == Op::Kind::kSetData) {
        overlay[op.path] = *v + 1;
      }
    }
    // The first failure ends the call before anything is written or any watch fires.
    if (err) return platform::Fail(err);
  }
  std::vector<OpResult> results;
  for (const Op& op : ops) {
    OpResult r;
    if (op.kind == Op::Kind::kCreate) {
      FakeStore::Node& n = store_->nodes_[op.path];
      n.data = op.data;
      n.acl = op.acl;
      n.stat.czxid = n.stat.mzxid = ++store_->zxid_;
      n.stat.data_length = static_cast<int32_t>(n.data.size());
      r.path = op.path;
    } else if (op.kind == Op::Kind::kSetData) {
      // Watches fire for each set in turn, and r.stat carries the version this step produced, even
      // if a later operation writes the node again.
      store_->SetLocked(op.path, op.data, &r.stat);
    }
    results.push_back(std::move(r));
  }
  return results;
}

void FakeConn::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set before the watches end, so later operations get ErrClosing. A repeated call, such as the
    // destructor's after an explicit Close, returns above.
    closed_ = true;
  }
  std::lock_guard lock(store_->mu_);
  store_->EndWatchesLocked(this, ErrClosing);
}

// Leaves closed_ alone, so the session still accepts operations afterwards.
void FakeConn::ExpireSession() {
  std::lock_guard lock(store_->mu_);
  store_->EndWatchesLocked(this, ErrSessionExpired);
}

std::vector<std::string> FakeConn::Auths() const {
  std::lock_guard lock(mu_);
  return auths_;
}

bool FakeConn::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

int FakeConn::Calls(std::string_view op) const {
  std::lock_guard lock(mu_);
  // Uses find because operator[] would insert an entry, which a const method cannot do.
  auto it = calls_.find(std::string(op));
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace qzk
