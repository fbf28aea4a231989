/*
 * Plays the directory server in memory. A dialer made here records each dial, asks the injected
 * hook and opens a connection that shares the directory's entries and its one mutex. Bind, search
 * and modify keep one order: read the bound DN, refuse if closed, count the call and run the hook
 * with the mutex free, then lock and work on the entries. The mutex is not recursive, so BoundDN,
 * Closed and Before must be called before that lock is taken.
 */
#include "shared/qldap/fake_conn.h"

#include <algorithm>

#include "shared/platform/text/strings.h"

namespace qldap {
namespace {

using platform::Err;
using platform::Fail;

constexpr int kFilterError = -7;  // the client's "Bad search filter"

// Case is all that is evened out: "cn=a,dc=x" and "cn=a, dc=x" are two different entries.
std::string Key(std::string_view dn) { return platform::ToLower(dn); }

bool SameName(std::string_view a, std::string_view b) {
  return platform::ToLower(a) == platform::ToLower(b);
}

Attribute* FindAttr(Entry& e, std::string_view name) {
  for (auto& a : e.attributes)
    if (SameName(a.name, name)) return &a;
  return nullptr;
}

// The cast only borrows the loop above; nothing is written, and the result is const again.
const Attribute* FindAttr(const Entry& e, std::string_view name) {
  return FindAttr(const_cast<Entry&>(e), name);
}

// A recursive reader of the filter forms the fake understands.
class FilterReader {
 public:
  // Keeps a reference and a view, so the entry and the filter text must outlive the reader.
  FilterReader(const Entry& e, std::string_view f) : e_(e), f_(f) {}
  platform::Result<bool> ReadAll() {
    auto r = Read();
    // Text after the outer bracket is an error: "(a=1)(b=2)" stops at position 5 of 10.
    if (r && pos_ != f_.size()) return Bad();
    return r;
  }

 private:
  std::unexpected<Err> Bad() { return Fail(NewLdapError(kFilterError, "Bad search filter")); }

  // Expects pos_ at a '(' and, on success, leaves it just past the matching ')'. The recursion
  // relies on both.
  platform::Result<bool> Read() {
    if (pos_ >= f_.size() || f_[pos_] != '(') return Bad();
    ++pos_;
    if (pos_ >= f_.size()) return Bad();
    char c = f_[pos_];
    platform::Result<bool> r;
    if (c == '&' || c == '|') {
      ++pos_;
      // Starts at the neutral value: true for '&', false for '|'. Later parts are read even when
      // the outcome is settled, because pos_ must pass them and a malformed one must still fail,
      // as in "(|(a=1)(b))".
      bool acc = c == '&';
      int n = 0;
      while (pos_ < f_.size() && f_[pos_] == '(') {
        auto sub = Read();
        if (!sub) return sub;
        acc = c == '&' ? (acc && *sub) : (acc || *sub);
        ++n;
      }
      if (n == 0) return Bad();
      r = acc;
    } else if (c == '!') {
      ++pos_;
      auto sub = Read();
      if (!sub) return sub;
      r = !*sub;
    } else {
      size_t close = f_.find(')', pos_);
      if (close == std::string_view::npos) return Bad();
      std::string_view item = f_.substr(pos_, close - pos_);
      // The first '=' splits the item, so "(member=cn=x)" compares "member" with "cn=x".
      size_t eq = item.find('=');
      if (eq == std::string_view::npos || eq == 0) return Bad();
      std::string_view name = item.substr(0, eq), value = item.substr(eq + 1);
      const Attribute* a = FindAttr(e_, name);
      if (value == "*") {
        // objectclass counts as present even on an entry put in without it, so "(objectClass=*)"
        // matches every entry.
        r = a != nullptr || SameName(name, "objectclass");
      } else {
        r = a && std::any_of(a->values.begin(), a->values.end(),
                             [&](const std::string& v) { return SameName(v, value); });
      }
      // Stops on the bracket, not past it, so that the check below serves all the forms.
      pos_ = close;
    }
    if (pos_ >= f_.size() || f_[pos_] != ')') return Bad();
    ++pos_;
    return r;
  }

  const Entry& e_;
  std::string_view f_;
  size_t pos_ = 0;
};

}  // namespace

platform::Result<bool> MatchFilter(const Entry& entry, std::string_view filter) {
  return FilterReader(entry, filter).ReadAll();
}

void FakeDirectory::Put(Entry entry, std::string password) {
  std::lock_guard lock(mu_);
  // Taken before the entry is moved from on the next line.
  std::string key = Key(entry.dn);
  entries_[key] = Stored{std::move(entry), std::move(password)};
}

std::optional<Entry> FakeDirectory::Get(std::string_view dn) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key(dn));
  if (it == entries_.end()) return std::nullopt;
  return it->second.entry;
}

void FakeDirectory::InjectError(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

Dialer FakeDirectory::MakeDialer() {
  // A weak pointer, so an installed dialer does not keep the directory alive. It is empty if no
  // shared_ptr owns the directory, and then each dial fails.
  std::weak_ptr<FakeDirectory> weak = weak_from_this();
  return [weak](std::string_view address,
                const DialOptions& options) -> platform::Result<std::shared_ptr<Conn>> {
    auto dir = weak.lock();
    if (!dir) return Fail(NewLdapError(kNetworkError, "dial tcp: the fake directory is gone"));
    {
      // Recorded before the hook runs, so a refused dial still shows in Dials but not in
      // ConnStates. The block frees the mutex for Before.
      std::lock_guard lock(dir->mu_);
      dir->dials_.push_back(DialRecord{std::string(address), options});
    }
    if (Err err = dir->Before("dial", address, "")) return Fail(err);
    auto conn = std::make_shared<FakeConn>(dir);
    std::lock_guard lock(dir->mu_);
    // Only the state is shared, not the connection: holding the connection would form an ownership
    // cycle and keep it from closing when its last user lets go.
    dir->conns_.push_back(conn->state_);
    return std::shared_ptr<Conn>(conn);
  };
}

std::vector<FakeDirectory::DialRecord> FakeDirectory::Dials() const {
  std::lock_guard lock(mu_);
  return dials_;
}

std::vector<FakeDirectory::ConnState> FakeDirectory::ConnStates() const {
  std::lock_guard lock(mu_);
  std::vector<ConnState> out;
  for (const auto& s : conns_) out.push_back(*s);
  return out;
}

int FakeDirectory::Calls(std::string_view op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

Err FakeDirectory::Before(std::string_view op, std::string_view dn, std::string_view bound) {
  Hook hook;
  {
    std::lock_guard lock(mu_);
    ++calls_[std::string(op)];
    // Copied so that it runs unlocked and may itself call Get, Put or Calls without a deadlock.
    // The call is already counted, even if the hook then refuses it.
    hook = hook_;
  }
  return hook ? hook(op, dn, bound) : nullptr;
}

FakeConn::FakeConn(std::shared_ptr<FakeDirectory> dir)
    : dir_(std::move(dir)), state_(std::make_shared<FakeDirectory::ConnState>()) {}

FakeConn::~FakeConn() { Close(); }

Err FakeConn::Bind(std::string_view dn, std::string_view password) {
  const std::string bound = BoundDN();
  if (Closed()) return NewLdapError(kNetworkError, kConnectionClosed);
  // An error from the hook leaves the earlier identity in place, unlike a failed password check
  // below.
  if (Err err = dir_->Before("bind", dn, bound)) return err;
  std::lock_guard lock(dir_->mu_);
  auto it = dir_->entries_.find(Key(dn));
  // An unknown DN, an entry without a password and a wrong password give the same error. The end
  // test must come before it is dereferenced.
  if (password.empty() || it == dir_->entries_.end() || it->second.password.empty() ||
      it->second.password != password) {
    state_->bound.clear();  // a failed bind leaves the connection anonymous
    return NewLdapError(kInvalidCredentials, "");
  }
  // The stored spelling, not the caller's: binding as "CN=A" to an entry put in as "cn=a" gives
  // "cn=a".
  state_->bound = it->second.entry.dn;
  return nullptr;
}

platform::Result<std::vector<Entry>> FakeConn::SearchBase(
    std::string_view base, std::string_view filter, const std::vector<std::string>& attributes) {
  const std::string bound = BoundDN();
  if (Closed()) return Fail(NewLdapError(kNetworkError, kConnectionClosed));
  if (Err err = dir_->Before("search", base, bound)) return Fail(err);
  std::lock_guard lock(dir_->mu_);
  auto it = dir_->entries_.find(Key(base));
  // A missing base is an error, while a base that fails the filter gives an empty list.
  if (it == dir_->entries_.end()) return Fail(NewLdapError(kNoSuchObject, ""));
  const Entry& e = it->second.entry;
  auto match = MatchFilter(e, filter);
  if (!match) return Fail(match.error());
  if (!*match) return std::vector<Entry>{};
  Entry out{e.dn, {}};
  const bool all = attributes.empty() ||
                   std::find(attributes.begin(), attributes.end(), "*") != attributes.end();
  for (const auto& a : e.attributes) {
    // Asking for "MAIL" returns a stored "mail" under that spelling, so Entry::Find("MAIL") on the
    // result gives nullptr.
    bool wanted = all || std::any_of(attributes.begin(), attributes.end(),
                                     [&](const std::string& n) { return SameName(n, a.name); });
    if (wanted) out.attributes.push_back(a);
  }
  return std::vector<Entry>{std::move(out)};
}

Err FakeConn::Modify(std::string_view dn, const std::vector<Modification>& changes) {
  const std::string bound = BoundDN();
  if (Closed()) return NewLdapError(kNetworkError, kConnectionClosed);
  if (Err err = dir_->Before("modify", dn, bound)) return err;
  std::lock_guard lock(dir_->mu_);
  auto it = dir_->entries_.find(Key(dn));
  if (it == dir_->entries_.end()) return NewLdapError(kNoSuchObject, "");
  Entry changed = it->second.entry;  // all changes or none
  for (const auto& c : changes) {
    // Looked up afresh for each change, as adding or erasing moves the attributes. Each change
    // sees the ones before it: deleting "mail" and then adding it works in one request.
    Attribute* a = FindAttr(changed, c.attribute);
    switch (c.op) {
      case Modification::Op::kAdd:
        if (a && !a->values.empty())
          return NewLdapError(kAttributeOrValueExists, "modify/add: " + c.attribute);
        if (!a) {
          changed.attributes.push_back(Attribute{c.attribute, {}});
          a = &changed.attributes.back();
        }
        a->values = c.values;
        break;
      case Modification::Op::kDelete:
        if (!a) return NewLdapError(kNoSuchAttribute, "modify/delete: " + c.attribute);
        if (c.values.empty()) {
          // The pointer's distance from the start is the index: the third attribute gives 2.
          changed.attributes.erase(changed.attributes.begin() + (a - changed.attributes.data()));
        } else {
          for (const auto& v : c.values) std::erase(a->values, v);
        }
        break;
      case Modification::Op::kReplace:
        // Replacing with no values removes the attribute and, unlike a delete, succeeds if it is
        // absent.
        if (c.values.empty()) {
          if (a)
            changed.attributes.erase(changed.attributes.begin() + (a - changed.attributes.data()));
          break;
        }
        if (!a) {
          changed.attributes.push_back(Attribute{c.attribute, {}});
          a = &changed.attributes.back();
        }
        a->values = c.values;
        break;
    }
  }
  // Reached only when every change passed; the early returns drop the copy. The iterator is still
  // valid because the lock was held throughout.
  it->second.entry = std::move(changed);
  return nullptr;
}

void FakeConn::Close() {
  // Closing again just sets the flag again, so the destructor may follow an explicit Close.
  std::lock_guard lock(dir_->mu_);
  state_->closed = true;
}

bool FakeConn::Closed() const {
  // The directory's mutex guards this state because ConnStates reads it too, possibly from another
  // thread.
  std::lock_guard lock(dir_->mu_);
  return state_->closed;
}

std::string FakeConn::BoundDN() const {
  std::lock_guard lock(dir_->mu_);
  return state_->bound;
}

}  // namespace qldap
