#pragma once

// The recording back end for unit tests: while a Recorder is installed, every handle that Open
// returns (for "mysql" and "mssql" alike) runs on it. The pool above it is the real one, so
// connections are made lazily and statements are prepared per connection as in production.
//
//   auto rec = sqldb::InstallRecorder();
//   rec->Fail("prepare", "FROM authroles", platform::NewError("no such table"));
//   rec->Reply("select * from authroles", sqldb::Rows({"adminName", ...}, {{...}}));
//   ... code under test ...
//   EXPECT_EQ(rec->Texts("exec"), (std::vector<std::string>{"CREATE TABLE ..."}));
//   sqldb::RemoveRecorder();
//
// And the other hooks of the database layer (hooks.h), each put in place on its own.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/db/sqldb/driver.h"
#include "microservices/common/db/sqldb/settings.h"
#include "microservices/common/db/sqldb/sqldb.h"
#include "microservices/common/db/sqldb/stored_creds.h"
#include "shared/platform/text/error.h"

namespace sqldb {

class Recorder {
 public:
  // One call that reached the back end. op is "open" (Open of a handle; text is the driver
  // name), "connect", "disconnect", "ping", "exec", "query", "prepare", "stmt.exec",
  // "stmt.query" or "stmt.close" (text is the statement's text for the last three).
  struct Call {
    std::string op;
    std::string text;
    Args args;
    ConnConfig config;  // for "open" and "connect"
    int db = 0;         // which handle: 1 for the first one opened, and so on
  };

  // Calls whose op is op (or any op when empty) and whose text contains part fail with err, or
  // answer with rows / result. The earliest matching rule wins; a rule with uses > 0 applies
  // that many times only.
  void Fail(std::string op, std::string part, platform::Err err, int uses = 0);
  void Reply(std::string part, Rows rows, int uses = 0);
  void Result(std::string part, ExecResult result, int uses = 0);

  std::vector<Call> Calls() const;
  // The texts of the calls of op (all statement calls when op is empty), in order.
  std::vector<std::string> Texts(std::string_view op = "") const;
  // Connections open right now, and statements prepared and not yet closed.
  int OpenConnections() const;
  int OpenStatements() const;
  void Clear();

  // Used by the back end.
  struct Answer {
    platform::Err err;
    Rows rows;
    ExecResult result;
  };
  Answer Record(Call call);
  void CountConnection(int delta);
  void CountStatement(int delta);
  int NextDb();

 private:
  struct Rule {
    std::string op;
    std::string part;
    Answer answer;
    int uses;
  };
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<Rule> rules_;
  int open_conns_ = 0;
  int open_stmts_ = 0;
  int dbs_ = 0;
};

// Installs a new recorder for every later Open; returns it.
std::shared_ptr<Recorder> InstallRecorder();
// Open uses the real back ends again.
void RemoveRecorder();

// Each replaces one member of the hooks in place and keeps the others; an empty one restores
// the real back ends, the system resolver, the key material.
void UseDrivers(driver::DriverLookup drivers);
void UseResolver(Resolver resolver);
void UseStoredCreds(stored_creds::Source source);

}  // namespace sqldb
