/*
 * Runs the pool against the recording driver, so no database is needed. Each test opens a handle
 * by way of Open, drives it, and then compares the recorder's call list and its counts of live
 * connections and statements with what the pool should have done. The scan test builds Rows and
 * Row directly and uses no pool.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "microservices/common/db/sqldb/sqldb.h"
#include "microservices/common/db/sqldb/testing.h"

namespace sqldb {
namespace {

class PoolTest : public ::testing::Test {
 protected:
  // The recorder must be in place before Open, because Open looks the driver up once and the pool
  // keeps it.
  void SetUp() override { rec_ = InstallRecorder(); }
  // Takes the lookup out again so that it does not reach tests outside this fixture.
  void TearDown() override { RemoveRecorder(); }

  std::shared_ptr<Db> OpenDb() {
    auto db = Open("mysql", ConnConfig{});
    EXPECT_TRUE(db.has_value());
    return *db;
  }
  std::vector<std::string> Ops() const {
    std::vector<std::string> out;
    for (const auto& c : rec_->Calls()) out.push_back(c.op);
    return out;
  }

  std::shared_ptr<Recorder> rec_;
};

TEST_F(PoolTest, OpenConnectsNothingAndUnknownDriverFails) {
  auto db = OpenDb();
  // The "open" entry comes from the driver's Check, which Open calls; a "connect" entry would mean
  // that a connection was made.
  EXPECT_EQ(Ops(), std::vector<std::string>{"open"});
  EXPECT_EQ(rec_->OpenConnections(), 0);
  auto bad = Open("postgres", ConnConfig{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error()->Error(), "sql: unknown driver \"postgres\" (forgotten import?)");
  // A record whose port a driver would wrap or replace by its default opens nothing.
  for (const char* port : {"119315", "0", "18446744073709551616", "x"}) {
    ConnConfig c;
    c.host = "db";
    c.port = port;
    auto refused = Open("mysql", c);
    ASSERT_FALSE(refused.has_value()) << port;
    EXPECT_EQ(refused.error()->Error(), std::string("sql: invalid port \"") + port + "\"");
  }
  EXPECT_EQ(Ops(), std::vector<std::string>{"open"});
}

TEST_F(PoolTest, StatementsCloseBeforeTheirConnection) {
  auto db = OpenDb();
  auto st = db->Prepare("SELECT a FROM t WHERE id=?");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(rec_->OpenStatements(), 1);
  ASSERT_TRUE((*st)->Exec({Value(1)}).has_value());
  // The statement object is still alive here, yet its handle goes: handles belong to the pooled
  // connection, which Close destroys.
  ASSERT_EQ(db->Close(), nullptr);
  EXPECT_EQ(rec_->OpenConnections(), 0);
  EXPECT_EQ(rec_->OpenStatements(), 0);
  EXPECT_EQ(Ops(), (std::vector<std::string>{"open", "connect", "prepare", "stmt.exec",
                                             "stmt.close", "disconnect"}));
  // Everything after Close fails with database/sql's texts.
  auto again = (*st)->Exec({Value(1)});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error()->Error(), "sql: database is closed");
  EXPECT_EQ(db->Ping()->Error(), "sql: database is closed");
  EXPECT_EQ(db->Close(), nullptr);
  ASSERT_EQ((*st)->Close(), nullptr);
  EXPECT_EQ((*st)->Exec({}).error()->Error(), "sql: statement is closed");
}

TEST_F(PoolTest, ClosedStatementLeavesItsConnectionOpen) {
  auto db = OpenDb();
  auto st = db->Prepare("SELECT 1");
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ((*st)->Close(), nullptr);
  // The connection was idle, so DropStmt removes the handle at once and does not wait for the next
  // Release.
  EXPECT_EQ(rec_->OpenStatements(), 0);
  EXPECT_EQ(rec_->OpenConnections(), 1);
  EXPECT_EQ(db->Ping(), nullptr);
}

TEST_F(PoolTest, PrepareFailureIsTheDriversAndKeepsTheConnection) {
  auto db = OpenDb();
  rec_->Fail("prepare", "missing",
             std::make_shared<DriverError>("Error 1146 (42S02): no", 1146, "42S02"));
  auto st = db->Prepare("SELECT * FROM missing");
  ASSERT_FALSE(st.has_value());
  // The driver's error must arrive as the same type, not only as text, so that callers can read
  // its number.
  ASSERT_NE(AsDriverError(st.error()), nullptr);
  EXPECT_EQ(AsDriverError(st.error())->Number(), 1146);
  EXPECT_EQ(rec_->OpenConnections(), 1);
}

TEST_F(PoolTest, ConnectFailureReachesTheCallerAndFreesItsSlot) {
  auto db = OpenDb();
  db->SetMaxOpenConns(1);
  // The last argument limits the rule to one use, so the second connect succeeds. With the slot
  // still counted, the second Ping would wait for ever.
  rec_->Fail("connect", "", platform::NewError("refused"), 1);
  EXPECT_EQ(db->Ping()->Error(), "refused");
  EXPECT_EQ(db->Ping(), nullptr);  // the failed attempt does not hold the only slot
}

TEST_F(PoolTest, IdleLimitAndLifetime) {
  auto db = OpenDb();
  db->SetMaxIdleConns(0);
  EXPECT_EQ(db->Ping(), nullptr);
  EXPECT_EQ(rec_->OpenConnections(), 0);  // nothing is kept idle
  db->SetMaxIdleConns(10);
  db->SetConnMaxLifetime(std::chrono::seconds(300));
  // This opens a connection, as none was kept before, and the next Ping takes it from the idle
  // list.
  EXPECT_EQ(db->Ping(), nullptr);
  EXPECT_EQ(db->Ping(), nullptr);
  EXPECT_EQ(rec_->OpenConnections(), 1);  // reused, well within its lifetime
}

TEST_F(PoolTest, OpenLimitHoldsUnderConcurrentCallers) {
  auto db = OpenDb();
  db->SetMaxOpenConns(3);
  // As many may stay idle as may be open, so no connection is closed between calls. With the
  // default of 2 the third could be closed and replaced, and the count of prepares below would
  // exceed the open connections.
  db->SetMaxIdleConns(3);
  auto st = db->Prepare("SELECT ?");
  ASSERT_TRUE(st.has_value());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (!(*st)->Query({Value(i)}).has_value()) ++failures;
        // Read while other threads are running, so a breach of the limit can be seen in the middle
        // of the run, not just at the end.
        if (rec_->OpenConnections() > 3) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(rec_->OpenConnections(), 3);
  // The statement was prepared on each connection that ran it, once.
  int prepares = 0;
  for (const auto& c : rec_->Calls()) prepares += c.op == "prepare";
  EXPECT_EQ(prepares, rec_->OpenConnections());
}

TEST_F(PoolTest, ScanFollowsDatabaseSqlRules) {
  Rows rows({"name", "n", "opt"},
            {{Value("a"), Value(7), Value()}, {Value(), Value("x"), Value(2)}});
  std::string name;
  int64_t n = 0;
  std::optional<int> opt;
  EXPECT_EQ(rows.Scan(name, n, opt)->Error(), "sql: Scan called without calling Next");
  ASSERT_TRUE(rows.Next());
  ASSERT_EQ(rows.Scan(name, n, opt), nullptr);
  EXPECT_EQ(name, "a");
  EXPECT_EQ(n, 7);
  // NULL is accepted by an optional target and leaves it empty; the plain string target in the
  // next row refuses it.
  EXPECT_FALSE(opt.has_value());
  EXPECT_EQ(rows.Scan(name)->Error(), "sql: expected 3 destination arguments in Scan, not 1");
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.Scan(name, n, opt)->Error(),
            "sql: Scan error on column index 0, name \"name\": converting NULL to string is "
            "unsupported");
  // With an optional first target the NULL passes, so the scan gets as far as the second column
  // and its unparsable "x".
  std::optional<std::string> oname;
  EXPECT_EQ(rows.Scan(oname, n, opt)->Error(),
            "sql: Scan error on column index 1, name \"n\": converting driver.Value type string "
            "(\"x\") to a int64: invalid syntax");
  EXPECT_FALSE(rows.Next());

  Row none(Rows({"a"}, {}));
  EXPECT_TRUE(IsNoRows(none.Scan(name)));
  Row failed(platform::NewError("boom"));
  EXPECT_EQ(failed.Scan(name)->Error(), "boom");
}

}  // namespace
}  // namespace sqldb
