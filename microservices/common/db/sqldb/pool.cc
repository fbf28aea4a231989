// The pooled handle: connections opened on demand up to a limit, kept idle up to a limit and
// retired after their lifetime, each with the statements prepared on it.

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "microservices/common/db/sqldb/driver.h"
#include "microservices/common/db/sqldb/hooks.h"
#include "microservices/common/db/sqldb/sqldb.h"
#include "shared/platform/text/format.h"
#include "shared/platform/text/strings.h"

namespace sqldb {

// Rows and Row.

bool Rows::Next() {
  // next_ is one past the current row, and 0 means not started. At the end it is parked at size +
  // 1, which CurrentRow rejects: with two rows the third call sets 3, and further calls leave it
  // there.
  if (next_ >= rows_.size()) {
    next_ = rows_.size() + 1;
    return false;
  }
  ++next_;
  return true;
}

const std::vector<Value>& Rows::CurrentRow() const {
  // A static empty row gives the returned reference something to point at when there is no current
  // row; callers tell that state by empty().
  static const std::vector<Value> kNone;
  if (next_ == 0 || next_ > rows_.size()) return kNone;
  return rows_[next_ - 1];
}

namespace {

platform::Err ScanError(const std::vector<std::string>& columns, std::size_t i,
                        const std::string& why) {
  const std::string name = i < columns.size() ? columns[i] : "";
  return platform::Errorf("sql: Scan error on column index %d, name %q: %s", static_cast<int>(i),
                          name, why);
}

// The column as text, or the reason it cannot be one.
template <class T>
platform::Err Convert(const std::vector<std::string>& columns, const std::vector<Value>& row,
                      std::size_t i, const char* type, T& out) {
  if (row.empty()) return platform::NewError("sql: Scan called without calling Next");
  if (i >= row.size()) return nullptr;  // reported by CountMismatch
  const Value& v = row[i];
  if (v.is_null())
    return ScanError(columns, i, std::string("converting NULL to ") + type + " is unsupported");
  if constexpr (std::is_same_v<T, std::string>) {
    switch (v.kind()) {
      case Value::Kind::kInt:
        out = std::to_string(v.int_value());
        break;
      case Value::Kind::kFloat:
        out = platform::Sprintf("%v", v.float_value());
        break;
      default:
        out = v.text();
    }
    return nullptr;
  } else {
    if (v.kind() == Value::Kind::kInt) {
      out = static_cast<T>(v.int_value());
      return nullptr;
    }
    if (v.kind() == Value::Kind::kFloat) {
      out = static_cast<T>(v.float_value());
      return nullptr;
    }
    const std::string& s = v.text();
    T parsed{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
    // from_chars stops at the first character it cannot use, so the whole text must be consumed:
    // "12" gives 12, while "12x" is refused as invalid syntax. out keeps its old value on failure.
    if (ec != std::errc() || end != s.data() + s.size()) {
      return ScanError(
          columns, i,
          platform::Sprintf(
              "converting driver.Value type string (%q) to a %s: %s", s, type,
              ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
    }
    out = parsed;
    return nullptr;
  }
}

}  // namespace

platform::Err Rows::ScanOne(std::size_t i, std::string& d) const {
  return Convert(columns_, CurrentRow(), i, "string", d);
}
platform::Err Rows::ScanOne(std::size_t i, int64_t& d) const {
  return Convert(columns_, CurrentRow(), i, "int64", d);
}
platform::Err Rows::ScanOne(std::size_t i, int& d) const {
  return Convert(columns_, CurrentRow(), i, "int", d);
}
platform::Err Rows::ScanOne(std::size_t i, double& d) const {
  return Convert(columns_, CurrentRow(), i, "float64", d);
}
platform::Err Rows::ScanOne(std::size_t i, bool& d) const {
  // Converted through int64, so the text "1" is true and "0" is false; d is left alone when the
  // conversion fails.
  int64_t n = 0;
  platform::Err err = Convert(columns_, CurrentRow(), i, "bool", n);
  if (!err) d = n != 0;
  return err;
}

platform::Err Rows::CountMismatch(std::size_t given) const {
  // Having no current row is reported ahead of a wrong number of targets.
  if (CurrentRow().empty()) return platform::NewError("sql: Scan called without calling Next");
  return platform::Errorf("sql: expected %d destination arguments in Scan, not %d",
                          static_cast<int>(CurrentRow().size()), static_cast<int>(given));
}

namespace {
const platform::Err& NoRowsError() {
  // IsNoRows compares with this very object, so an error built elsewhere with the same text does
  // not count as "no rows".
  static const platform::Err err = platform::NewError("sql: no rows in result set");
  return err;
}
const platform::Err& ClosedDbError() {
  static const platform::Err err = platform::NewError("sql: database is closed");
  return err;
}
const platform::Err& ClosedStmtError() {
  static const platform::Err err = platform::NewError("sql: statement is closed");
  return err;
}
}  // namespace

platform::Err Row::NoRows() { return NoRowsError(); }
bool IsNoRows(const platform::Err& err) { return err && err == NoRowsError(); }

const DriverError* AsDriverError(const platform::Err& err) {
  // The pointer is borrowed from err and must not outlive it. A null error or one of another type
  // gives nullptr.
  return dynamic_cast<const DriverError*>(err.get());
}

// A failed query is stored in the Row and comes out of its Scan, so callers have one place to
// check.
Row Stmt::QueryRow(const Args& args) {
  auto rows = Query(args);
  if (!rows) return Row(rows.error());
  return Row(std::move(*rows));
}

Row Db::QueryRow(std::string_view query, const Args& args) {
  auto rows = Query(query, args);
  if (!rows) return Row(rows.error());
  return Row(std::move(*rows));
}

namespace driver {
namespace {

using Clock = std::chrono::steady_clock;

// One pooled connection and the statements prepared on it, by statement id. Each entry keeps
// the statement's closed flag so a closed statement's handle can be dropped from any connection.
struct PoolConn {
  std::unique_ptr<DriverConn> conn;
  // Set once Connect has returned; the lifetime counts from here, not from the last use.
  Clock::time_point opened;
  struct Prepared {
    // Shared with the PoolStmt, so the flag can still be read after the statement object is gone.
    std::shared_ptr<const std::atomic<bool>> closed;
    std::unique_ptr<DriverStmt> stmt;
  };
  std::map<uint64_t, Prepared> stmts;

  void DropClosedStmts() {
    std::erase_if(stmts, [](const auto& e) { return e.second.closed->load(); });
  }
  // Statements go before their connection.
  ~PoolConn() {
    stmts.clear();
    conn.reset();
  }
};

class Pool;

// A statement of the pool, not of one connection: it holds the text and an id, and a connection
// that runs it gets its own prepared handle through Pool::WithStmt. The shared pointer keeps the
// pool alive as long as the statement exists.
class PoolStmt final : public Stmt {
 public:
  PoolStmt(std::shared_ptr<Pool> pool, std::string text, uint64_t id)
      : pool_(std::move(pool)), text_(std::move(text)), id_(id) {}
  ~PoolStmt() override { Close(); }
  platform::Result<ExecResult> Exec(const Args& args) override;
  platform::Result<Rows> Query(const Args& args) override;
  platform::Err Close() override;
  const std::string& Text() const override { return text_; }

  const std::shared_ptr<std::atomic<bool>>& closed() const { return closed_; }
  uint64_t id() const { return id_; }

 private:
  std::shared_ptr<Pool> pool_;
  std::string text_;
  uint64_t id_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

// mu_ guards idle_, open_, the limits and closed_. open_ counts idle and busy connections together
// with those still being opened. A connection from Acquire belongs to that caller alone until
// Release, so its statements are used without the lock. A successful Acquire must be matched by a
// Release, or its slot stays taken.
class Pool final : public Db, public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::shared_ptr<Driver> driver, ConnConfig config)
      : driver_(std::move(driver)), config_(std::move(config)) {}
  ~Pool() override { Close(); }

  platform::Result<ExecResult> Exec(std::string_view query, const Args& args) override {
    auto pc = Acquire();
    if (!pc) return platform::Fail(pc.error());
    auto r = (*pc)->conn->Exec(query, args);
    Release(std::move(*pc));
    return r;
  }

  platform::Result<Rows> Query(std::string_view query, const Args& args) override {
    auto pc = Acquire();
    if (!pc) return platform::Fail(pc.error());
    auto r = (*pc)->conn->Query(query, args);
    // The rows are already held in r, so the connection can go back before the caller reads them.
    // A failed call releases it too, and Release asks Bad() whether to keep it.
    Release(std::move(*pc));
    return r;
  }

  // Prepares at once, so a statement the server refuses fails here and not at its first use. Other
  // connections prepare the text when WithStmt first runs it on them.
  platform::Result<std::shared_ptr<Stmt>> Prepare(std::string_view query) override {
    auto pc = Acquire();
    if (!pc) return platform::Fail(pc.error());
    auto prepared = (*pc)->conn->Prepare(query);
    if (!prepared) {
      Release(std::move(*pc));
      return platform::Fail(prepared.error());
    }
    // shared_from_this needs the pool to be owned by a shared_ptr, as NewPool arranges.
    auto st = std::make_shared<PoolStmt>(shared_from_this(), std::string(query), next_stmt_id_++);
    (*pc)->stmts[st->id()] = {st->closed(), std::move(*prepared)};
    // Comes after the handle is stored: once released, the connection may be in another thread's
    // hands.
    Release(std::move(*pc));
    return st;
  }

  platform::Err Ping() override {
    auto pc = Acquire();
    if (!pc) return pc.error();
    platform::Err err = (*pc)->conn->Ping();
    Release(std::move(*pc));
    return err;
  }

  platform::Err Close() override {
    // Declared outside the locked block so that the connections are destroyed after mu_ is free.
    std::vector<std::unique_ptr<PoolConn>> idle;
    {
      std::lock_guard lock(mu_);
      if (closed_) return nullptr;
      closed_ = true;
      idle.swap(idle_);
      // Busy connections stay counted; Release closes them when it finds closed_ set.
      open_ -= static_cast<int>(idle.size());
    }
    // Callers waiting in Acquire wake up and fail with the closed error.
    cv_.notify_all();
    return nullptr;  // idle connections close here, their statements first
  }

  void SetConnMaxLifetime(std::chrono::seconds d) override {
    std::lock_guard lock(mu_);
    lifetime_ = d;
  }
  void SetMaxIdleConns(int n) override {
    std::vector<std::unique_ptr<PoolConn>> surplus;
    {
      std::lock_guard lock(mu_);
      max_idle_ = n;
      // The idle limit is held to the open limit: with 3 open allowed, asking for 10 idle gives 3.
      if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
      TrimIdleLocked(surplus);
    }
  }
  void SetMaxOpenConns(int n) override {
    std::vector<std::unique_ptr<PoolConn>> surplus;
    {
      std::lock_guard lock(mu_);
      // 0 means no limit, and a negative value is taken as 0.
      max_open_ = n < 0 ? 0 : n;
      if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
      TrimIdleLocked(surplus);
    }
    // A raised limit may let several waiters through, so all are woken.
    cv_.notify_all();
  }

  // Runs fn with the statement's handle on some connection, preparing it there first when the
  // connection does not have it yet.
  template <class R, class F>
  platform::Result<R> WithStmt(PoolStmt& st, F fn) {
    auto pc = Acquire();
    if (!pc) return platform::Fail(pc.error());
    // Checked again because Acquire may have waited while another thread closed the statement.
    if (st.closed()->load()) {
      Release(std::move(*pc));
      return platform::Fail(ClosedStmtError());
    }
    auto it = (*pc)->stmts.find(st.id());
    if (it == (*pc)->stmts.end()) {
      auto prepared = (*pc)->conn->Prepare(st.Text());
      if (!prepared) {
        Release(std::move(*pc));
        return platform::Fail(prepared.error());
      }
      it = (*pc)
               ->stmts.emplace(st.id(), PoolConn::Prepared{st.closed(), std::move(*prepared)})
               .first;
    }
    platform::Result<R> r = fn(*it->second.stmt);
    Release(std::move(*pc));
    return r;
  }

  // Drops a closed statement's handles from the idle connections; busy connections drop theirs
  // when they come back.
  void DropStmt(uint64_t id) {
    std::lock_guard lock(mu_);
    for (auto& pc : idle_) pc->stmts.erase(id);
  }

 private:
  bool ExpiredLocked(const PoolConn& pc, Clock::time_point now) const {
    // A lifetime of 0 never expires; with 300 s a connection counts as expired from exactly 300 s
    // on.
    return lifetime_.count() > 0 && now - pc.opened >= lifetime_;
  }

  void TrimIdleLocked(std::vector<std::unique_ptr<PoolConn>>& surplus) {
    const std::size_t keep = max_idle_ > 0 ? static_cast<std::size_t>(max_idle_) : 0;
    while (idle_.size() > keep) {
      // The front has been idle longest, since Release appends and Acquire takes from the back.
      surplus.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      --open_;
    }
  }

  // Hands out the most recently released usable connection, else opens one if the limit allows,
  // else waits. The loop starts over after a wake, as another caller may have taken the connection
  // or the slot, or the pool may have closed.
  platform::Result<std::unique_ptr<PoolConn>> Acquire() {
    std::vector<std::unique_ptr<PoolConn>> expired;  // closed after the lock is released
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return platform::Fail(ClosedDbError());
      const auto now = Clock::now();
      while (!idle_.empty()) {
        std::unique_ptr<PoolConn> pc = std::move(idle_.back());
        idle_.pop_back();
        if (ExpiredLocked(*pc, now) || pc->conn->Bad()) {
          --open_;
          expired.push_back(std::move(pc));
          continue;
        }
        return pc;
      }
      if (max_open_ <= 0 || open_ < max_open_) break;
      cv_.wait(lock);
    }
    // The slot is taken before the lock is dropped, so callers connecting at the same time cannot
    // pass the limit: with a limit of 3 and 2 open, the first makes it 3 and the next waits.
    // Connecting runs unlocked so a slow server does not hold up other callers.
    ++open_;
    lock.unlock();
    expired.clear();
    auto conn = driver_->Connect(config_);
    if (!conn) {
      {
        std::lock_guard relock(mu_);
        // Gives the reserved slot back; without this, failed attempts would use up the limit and
        // later callers would wait for good.
        --open_;
      }
      cv_.notify_one();
      return platform::Fail(conn.error());
    }
    auto pc = std::make_unique<PoolConn>();
    pc->conn = std::move(*conn);
    pc->opened = Clock::now();
    return pc;
  }

  void Release(std::unique_ptr<PoolConn> pc) {
    // The connection is still owned by this call alone, so its statements can be dropped without
    // the lock.
    pc->DropClosedStmts();
    {
      std::lock_guard lock(mu_);
      const bool keep = !closed_ && !pc->conn->Bad() && !ExpiredLocked(*pc, Clock::now()) &&
                        max_idle_ > 0 && idle_.size() < static_cast<std::size_t>(max_idle_);
      if (keep) {
        idle_.push_back(std::move(pc));
      } else {
        --open_;
      }
    }
    // One connection or one slot has become free, so waking one waiter is enough.
    cv_.notify_one();
    // A connection not kept closes here, outside the lock.
  }

  std::shared_ptr<Driver> driver_;
  ConnConfig config_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<PoolConn>> idle_;
  int open_ = 0;
  int max_open_ = 0;
  int max_idle_ = 2;
  std::chrono::seconds lifetime_{0};
  bool closed_ = false;
  std::atomic<uint64_t> next_stmt_id_{1};
};

platform::Result<ExecResult> PoolStmt::Exec(const Args& args) {
  // Saves taking a connection, and perhaps waiting for one, when the statement is already closed.
  if (closed_->load()) return platform::Fail(ClosedStmtError());
  return pool_->WithStmt<ExecResult>(*this, [&](DriverStmt& s) { return s.Exec(args); });
}

platform::Result<Rows> PoolStmt::Query(const Args& args) {
  if (closed_->load()) return platform::Fail(ClosedStmtError());
  return pool_->WithStmt<Rows>(*this, [&](DriverStmt& s) { return s.Query(args); });
}

platform::Err PoolStmt::Close() {
  // exchange lets one caller do the dropping; later calls, such as the destructor's after an
  // explicit Close, do nothing. The flag is set before DropStmt so that a connection busy at that
  // moment finds it in Release.
  if (closed_->exchange(true)) return nullptr;
  pool_->DropStmt(id_);
  return nullptr;
}

}  // namespace

std::shared_ptr<Db> NewPool(std::shared_ptr<Driver> driver, ConnConfig config) {
  return std::make_shared<Pool>(std::move(driver), std::move(config));
}

}  // namespace driver

platform::Result<std::shared_ptr<Db>> Open(std::string_view name, const ConnConfig& config) {
  std::shared_ptr<driver::Driver> d;
  // An installed lookup is asked first; when it returns null, the built-in names still apply.
  if (driver::DriverLookup drivers = CurrentConnectHooks().drivers) d = drivers(name);
  if (!d) {
    if (name == "mysql") {
      d = driver::MariaDbDriver();
    } else if (name == "mssql") {
      d = driver::OdbcDriver();
    }
  }
  if (!d)
    return platform::Fail(platform::Errorf("sql: unknown driver %q (forgotten import?)", name));
  // The drivers would wrap a port past 65535, or take one they cannot read as their default.
  if (!config.port.empty() && !platform::ParsePort(config.port)) {
    return platform::Fail(platform::Errorf("sql: invalid port %q", config.port));
  }
  // Nothing connects here: the first call that needs a connection does. A failed Check is returned
  // before a pool exists.
  if (platform::Err err = d->Check(config)) return platform::Fail(err);
  return driver::NewPool(std::move(d), config);
}

}  // namespace sqldb
