#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/qldap/conn.h"

namespace qldap {

// An in-memory directory shared by the fake connections opened on it, with the server's rules
// for simple binds, base-object searches and modifies. DNs and attribute names compare without
// regard to case; attribute names keep the spelling they were put in with, which is what a
// search returns. Made with std::make_shared.
class FakeDirectory : public std::enable_shared_from_this<FakeDirectory> {
 public:
  // Puts an entry in place (replacing one of the same DN), with its bind password ("" cannot
  // bind).
  void Put(Entry entry, std::string password = "");
  std::optional<Entry> Get(std::string_view dn) const;

  // Called before every request with its name ("dial", "bind", "search", "modify"), its DN (the
  // address for "dial") and the DN the connection is bound as ("" for none); an error it
  // returns is the request's result.
  using Hook = std::function<platform::Err(std::string_view op, std::string_view dn,
                                           std::string_view bound)>;
  void InjectError(Hook hook);

  // A dialer over this directory for SetDialer: every dial opens a new FakeConn.
  Dialer MakeDialer();
  // The addresses and options of every dial, in order.
  struct DialRecord {
    std::string address;
    DialOptions options;
  };
  std::vector<DialRecord> Dials() const;
  // What became of each connection opened through MakeDialer, in order. A connection counts as
  // closed once Close was called or its last owner let it go, as a real one does.
  struct ConnState {
    bool closed = false;
    std::string bound;  // the DN of the last successful bind
  };
  std::vector<ConnState> ConnStates() const;
  // Number of requests made, by name.
  int Calls(std::string_view op) const;

 private:
  friend class FakeConn;
  struct Stored {
    Entry entry;
    std::string password;
  };
  platform::Err Before(std::string_view op, std::string_view dn, std::string_view bound);

  mutable std::mutex mu_;
  std::map<std::string, Stored> entries_;  // by lower-cased DN
  Hook hook_;
  std::vector<DialRecord> dials_;
  std::vector<std::shared_ptr<ConnState>> conns_;
  std::map<std::string, int, std::less<>> calls_;
};

class FakeConn final : public Conn {
 public:
  explicit FakeConn(std::shared_ptr<FakeDirectory> dir);
  ~FakeConn() override;

  platform::Err Bind(std::string_view dn, std::string_view password) override;
  platform::Result<std::vector<Entry>> SearchBase(
      std::string_view base, std::string_view filter,
      const std::vector<std::string>& attributes) override;
  platform::Err Modify(std::string_view dn, const std::vector<Modification>& changes) override;
  void Close() override;
  bool Closed() const override;

  // The DN of the last successful bind ("" before one).
  std::string BoundDN() const;

 private:
  friend class FakeDirectory;
  std::shared_ptr<FakeDirectory> dir_;
  std::shared_ptr<FakeDirectory::ConnState> state_;  // guarded by dir_->mu_
};

// Whether an entry matches a search filter: presence "(a=*)", equality "(a=v)" (without regard
// to case), "(&...)", "(|...)" and "(!...)". A filter it cannot read fails with the client's
// filter error.
platform::Result<bool> MatchFilter(const Entry& entry, std::string_view filter);

}  // namespace qldap
