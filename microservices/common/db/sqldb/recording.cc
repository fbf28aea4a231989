// The recording back end of testing.h.

#include <atomic>

#include "microservices/common/db/sqldb/driver.h"
#include "microservices/common/db/sqldb/testing.h"

namespace sqldb {

// An empty op fits any operation and an empty part fits any text. Record takes the first rule that
// matches, so an earlier broad rule hides later ones. uses counts down to removal; zero or less
// keeps the rule until Clear.
void Recorder::Fail(std::string op, std::string part, platform::Err err, int uses) {
  std::lock_guard lock(mu_);
  rules_.push_back({std::move(op), std::move(part), Answer{std::move(err), {}, {}}, uses});
}

// The rule names no op, so the rows are picked by query text alone, whether the query ran directly
// or through a prepared statement.
void Recorder::Reply(std::string part, Rows rows, int uses) {
  std::lock_guard lock(mu_);
  rules_.push_back({"", std::move(part), Answer{nullptr, std::move(rows), {}}, uses});
}

void Recorder::Result(std::string part, ExecResult result, int uses) {
  std::lock_guard lock(mu_);
  rules_.push_back({"", std::move(part), Answer{nullptr, {}, result}, uses});
}

// Returns a copy, so a test can walk it while other threads go on recording.
std::vector<Recorder::Call> Recorder::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// An empty op selects the calls that carry a statement. A statement prepared and then run once
// appears twice, for "prepare" and for its "stmt.exec" or "stmt.query".
std::vector<std::string> Recorder::Texts(std::string_view op) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Call& c : calls_) {
    const bool statement = c.op == "exec" || c.op == "query" || c.op == "prepare" ||
                           c.op == "stmt.exec" || c.op == "stmt.query";
    if (op.empty() ? statement : c.op == op) out.push_back(c.text);
  }
  return out;
}

int Recorder::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_conns_;
}

int Recorder::OpenStatements() const {
  std::lock_guard lock(mu_);
  return open_stmts_;
}

// The open counts stay, because connections and statements still alive will subtract themselves
// later; resetting them would drive the counts below zero.
void Recorder::Clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
  rules_.clear();
}

// Matching, using up a rule and logging happen under one lock, so two threads cannot both take a
// rule's last use. The call is logged whether it is answered with a failure, with data or by no
// rule; with no rule the answer is an empty success.
Recorder::Answer Recorder::Record(Call call) {
  std::lock_guard lock(mu_);
  Answer answer;
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!it->op.empty() && it->op != call.op) continue;
    if (call.text.find(it->part) == std::string::npos) continue;
    // Rows and results answer statements only; failures answer any call.
    if (!it->answer.err && it->op.empty() &&
        (call.op == "open" || call.op == "connect" || call.op == "disconnect" ||
         call.op == "prepare" || call.op == "stmt.close")) {
      continue;
    }
    // Copied before the rule may be erased. With uses at 2 the first match leaves 1 and the second
    // removes the rule; the loop must stop there, as the iterator is no longer valid.
    answer = it->answer;
    if (it->uses > 0 && --it->uses == 0) rules_.erase(it);
    break;
  }
  calls_.push_back(std::move(call));
  return answer;
}

void Recorder::CountConnection(int delta) {
  std::lock_guard lock(mu_);
  open_conns_ += delta;
}

void Recorder::CountStatement(int delta) {
  std::lock_guard lock(mu_);
  open_stmts_ += delta;
}

int Recorder::NextDb() {
  std::lock_guard lock(mu_);
  return ++dbs_;
}

namespace {

// Its construction and destruction move the statement count, so OpenStatements shows the handles
// the pool holds and not the statements that callers hold.
class RecStmt final : public driver::DriverStmt {
 public:
  RecStmt(std::shared_ptr<Recorder> rec, int db, std::string text)
      : rec_(std::move(rec)), db_(db), text_(std::move(text)) {
    rec_->CountStatement(1);
  }
  ~RecStmt() override {
    // The answer is dropped: a destructor has no way to return a failure, so a rule on
    // "stmt.close" changes nothing for the caller.
    rec_->Record({"stmt.close", text_, {}, {}, db_});
    rec_->CountStatement(-1);
  }
  platform::Result<ExecResult> Exec(const Args& args) override {
    auto a = rec_->Record({"stmt.exec", text_, args, {}, db_});
    if (a.err) return platform::Fail(a.err);
    return a.result;
  }
  platform::Result<Rows> Query(const Args& args) override {
    auto a = rec_->Record({"stmt.query", text_, args, {}, db_});
    if (a.err) return platform::Fail(a.err);
    return a.rows;
  }

 private:
  std::shared_ptr<Recorder> rec_;
  int db_;
  std::string text_;
};

// Built after the "connect" call was recorded without a failure, so a refused connect never enters
// the connection count.
class RecConn final : public driver::DriverConn {
 public:
  RecConn(std::shared_ptr<Recorder> rec, int db) : rec_(std::move(rec)), db_(db) {
    rec_->CountConnection(1);
  }
  ~RecConn() override {
    rec_->Record({"disconnect", "", {}, {}, db_});
    rec_->CountConnection(-1);
  }
  platform::Result<ExecResult> Exec(std::string_view query, const Args& args) override {
    auto a = rec_->Record({"exec", std::string(query), args, {}, db_});
    if (a.err) return platform::Fail(a.err);
    return a.result;
  }
  platform::Result<Rows> Query(std::string_view query, const Args& args) override {
    auto a = rec_->Record({"query", std::string(query), args, {}, db_});
    if (a.err) return platform::Fail(a.err);
    return a.rows;
  }
  platform::Result<std::unique_ptr<driver::DriverStmt>> Prepare(std::string_view query) override {
    auto a = rec_->Record({"prepare", std::string(query), {}, {}, db_});
    // A failure returns before a statement object exists, so the open count stays as it was.
    if (a.err) return platform::Fail(a.err);
    return std::unique_ptr<driver::DriverStmt>(
        std::make_unique<RecStmt>(rec_, db_, std::string(query)));
  }
  platform::Err Ping() override { return rec_->Record({"ping", "", {}, {}, db_}).err; }
  // Recorded connections never go bad, so the pool drops them just for its own limits, their
  // lifetime or Close.
  bool Bad() const override { return false; }

 private:
  std::shared_ptr<Recorder> rec_;
  int db_;
};

// One per handle, so the calls tell which handle made them.
class RecDriver final : public driver::Driver {
 public:
  RecDriver(std::shared_ptr<Recorder> rec, std::string name)
      : rec_(std::move(rec)), name_(std::move(name)) {}
  // Open calls Check before it builds the pool, so the handle's number is set before a Connect can
  // read it. It is taken even when the recorded "open" is answered with a failure.
  platform::Err Check(const ConnConfig& config) override {
    db_ = rec_->NextDb();
    return rec_->Record({"open", name_, {}, config, db_}).err;
  }
  platform::Result<std::unique_ptr<driver::DriverConn>> Connect(const ConnConfig& config) override {
    if (auto err = rec_->Record({"connect", name_, {}, config, db_}).err) {
      return platform::Fail(err);
    }
    return std::unique_ptr<driver::DriverConn>(std::make_unique<RecConn>(rec_, db_));
  }

 private:
  std::shared_ptr<Recorder> rec_;
  std::string name_;
  int db_ = 0;
};

}  // namespace

std::shared_ptr<Recorder> InstallRecorder() {
  auto rec = std::make_shared<Recorder>();
  // The lookup holds its own reference to the recorder, and drivers, connections and statements
  // hold theirs, so the recorder outlives a test that drops its pointer early. Each lookup makes a
  // new driver, which gives each handle its own number.
  UseDrivers([rec](std::string_view name) -> std::shared_ptr<driver::Driver> {
    // Null sends Open on to its built-in names, which do not know such a name either, so the usual
    // unknown driver error appears.
    if (name != "mysql" && name != "mssql") return nullptr;
    return std::make_shared<RecDriver>(rec, std::string(name));
  });
  return rec;
}

void RemoveRecorder() { UseDrivers(nullptr); }

}  // namespace sqldb
