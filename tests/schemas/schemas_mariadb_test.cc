// The data-service and management schemas against a real MariaDB with TLS (one server for the
// program), settings from the in-memory coordination store, built by the schema route's own
// operation and by the schema steps one at a time. Every result is read back with the mariadb
// client through information_schema.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "config/common/keys_db.h"
#include "microservices/auth/adb/adb.h"
#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/testing.h"
#include "microservices/common/db/sqldb/driver.h"
#include "microservices/common/db/sqldb/testing.h"
#include "microservices/common/db/vxtsql/queries.h"
#include "microservices/common/db/vxtsql/vxtsql.h"
#include "microservices/mgmt/mdb/mdb.h"
#include "shared/platform/os/env.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/text/quote.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/qzk.h"
#include "shared/vxterr/error.h"
#include "tests/fixtures/fake_store.h"
#include "tests/fixtures/files.h"
#include "tests/fixtures/mariadb_fixture.h"
#include "tests/fixtures/scratch_root.h"

namespace {

using namespace std::chrono_literals;

// Borrowed from Env, which owns the server and sets this pointer for the time between its SetUp
// and TearDown. The same holds for zk below.
dbtest::MariaDb* server = nullptr;
const std::string& host_root = qeltest::kScratchRoot.dir;
qeltest::ScopedFakeStore* zk = nullptr;

// Called with the text of every statement the service sends (exec, query, prepare) before the
// server sees it; an error it returns fails the call instead.
std::mutex hook_mu;
// Guarded by hook_mu. An empty function lets all statements through.
std::function<platform::Err(std::string_view)> hook;

// Copies the hook under the lock and calls the copy without it. A slow hook, such as one that
// stops the server, then blocks no other thread, and a hook could call SetHook without a deadlock.
// In return, one hook can run on several threads at once.
platform::Err RunHook(std::string_view text) {
  std::function<platform::Err(std::string_view)> h;
  {
    std::lock_guard lock(hook_mu);
    h = hook;
  }
  return h ? h(text) : nullptr;
}

// Passing nullptr removes the hook. A call that has already taken its copy still finishes with the
// old one.
void SetHook(std::function<platform::Err(std::string_view)> h) {
  std::lock_guard lock(hook_mu);
  hook = std::move(h);
}

// The real MariaDB back end with the hook in front of it.
class HookConn final : public sqldb::driver::DriverConn {
 public:
  explicit HookConn(std::unique_ptr<sqldb::driver::DriverConn> real) : real_(std::move(real)) {}
  platform::Result<sqldb::ExecResult> Exec(std::string_view q, const sqldb::Args& a) override {
    // On an error from the hook the real connection never sees the statement, so the server's
    // state is the same as before the call.
    if (platform::Err err = RunHook(q)) return platform::Fail(err);
    return real_->Exec(q, a);
  }
  platform::Result<sqldb::Rows> Query(std::string_view q, const sqldb::Args& a) override {
    if (platform::Err err = RunHook(q)) return platform::Fail(err);
    return real_->Query(q, a);
  }
  // The hook sees the text once, when the statement is prepared. The returned statement is the
  // real back end's own, so its later executions do not pass through the hook.
  platform::Result<std::unique_ptr<sqldb::driver::DriverStmt>> Prepare(
      std::string_view q) override {
    if (platform::Err err = RunHook(q)) return platform::Fail(err);
    return real_->Prepare(q);
  }
  // Ping and Bad carry no statement text and go straight to the real connection, so a hook cannot
  // make them fail.
  platform::Err Ping() override { return real_->Ping(); }
  bool Bad() const override { return real_->Bad(); }

 private:
  std::unique_ptr<sqldb::driver::DriverConn> real_;
};

// Wraps each connection that the real driver opens, so the pools of the service run through the
// hook without knowing of it. A failed connect is passed on with its own error.
class HookDriver final : public sqldb::driver::Driver {
 public:
  platform::Result<std::unique_ptr<sqldb::driver::DriverConn>> Connect(
      const sqldb::ConnConfig& config) override {
    auto c = real_->Connect(config);
    if (!c) return platform::Fail(c.error());
    return std::unique_ptr<sqldb::driver::DriverConn>(std::make_unique<HookConn>(std::move(*c)));
  }
  platform::Err Check(const sqldb::ConnConfig& config) override { return real_->Check(config); }

 private:
  std::shared_ptr<sqldb::driver::Driver> real_ = sqldb::driver::MariaDbDriver();
};

void Put(const std::string& param, const std::string& value) { zk->Put(param, value); }

// Plain login as "qel"; a test that needs another user or TLS changes the settings.
void PlainSettings() {
  // The port is read from the server at each call, so calling this again after a restart brings
  // the address up to date.
  Put("dburi", "127.0.0.1:" + server->Port());
  Put("dbuser", "qel");
  // Must equal the password in the CREATE USER statement of Env. Its characters ; @ / : { } are
  // separators in common connection strings, so a login that works shows that the password is
  // carried as it is.
  Put("db_cred", "Pw;@/:{}x");
  Put("dbsecure", "no");
  // Plain connections are used although the certificate paths below are filled in; a TLS test
  // needs to change only the user, the password and this switch.
  Put("dbclientca", server->Ca());
  Put("dbclientcert", server->ClientCert());
  Put("dbclientkey", server->ClientKey());
  Put("dbconnparam", "");
}

// Builds what the tests share: the server, the store, the key pair and the two replacements in
// sqldb. The tests reach the first two through the global pointers.
class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    // The server runs with TLS from the start, as plain and TLS logins are both tested against it.
    db_ = dbtest::MariaDb::Start(/*tls=*/true);
    server = db_.get();
    // Three logins for three needs: qel may do everything over a plain connection, qelx is refused
    // without a client certificate, and reader may only select, so it cannot create a schema.
    server->Sql(
        "CREATE USER 'qel'@'%' IDENTIFIED BY 'Pw;@/:{}x';"
        "GRANT ALL ON *.* TO 'qel'@'%';"
        "CREATE USER 'qelx'@'%' IDENTIFIED BY 'x509pw' REQUIRE X509;"
        "GRANT ALL ON *.* TO 'qelx'@'%';"
        "CREATE USER 'reader'@'%' IDENTIFIED BY 'readpw';"
        "GRANT SELECT ON *.* TO 'reader'@'%';");
    zk_ = std::make_unique<qeltest::ScopedFakeStore>();
    zk = zk_.get();
    // The key pair of this server; the product key is loaded before each test.
    std::filesystem::create_directories(platform::HostPath(platform::kKeyPairDir));
    ASSERT_EQ(qcrypt::GenerateAndWriteKeyPair(platform::HostPath(platform::kKeyPairDir)), nullptr);
    // The password comes from the store when it is asked for, whatever name is passed in, so a
    // test changes it with a plain Put of db_cred.
    sqldb::UseStoredCreds({[] { return false; },
                           [](std::string_view) -> platform::Result<std::string> {
                             return qzk::GetConfigParam("db_cred");
                           }});
    // Only the name mysql gets a driver here. A new HookDriver is made for each request, but they
    // share the one global hook, so SetHook reaches connections that are already open.
    sqldb::UseDrivers([](std::string_view name) -> std::shared_ptr<sqldb::driver::Driver> {
      if (name == "mysql") return std::make_shared<HookDriver>();
      return nullptr;
    });
  }
  // Takes things down in reverse: first the replacements in sqldb, which read the store and reach
  // the server, then the store, then the server. The global pointers are cleared before their
  // objects are destroyed, so they do not dangle.
  void TearDown() override {
    sqldb::UseDrivers(nullptr);
    sqldb::UseStoredCreds({});
    qcrypt::ResetForTest();
    zk = nullptr;
    zk_.reset();
    server = nullptr;
    db_.reset();
  }

 private:
  std::unique_ptr<dbtest::MariaDb> db_;
  std::unique_ptr<qeltest::ScopedFakeStore> zk_;
};

std::string Sql(const std::string& sql) { return server->Sql(sql); }

// The product key in memory and stored, as a configured installation has it.
void LoadProductKey() {
  // Order matters here. The reset drops the key state that an earlier test left, and the key path
  // must be set before InitKeys reads the key pair. GenerateQELKey comes last because it works on
  // the initialized keys.
  qcrypt::ResetForTest();
  const std::string creds = host_root + "/creds";
  std::filesystem::create_directories(creds);
  qcrypt::SetQELKeysPath(creds);
  ASSERT_EQ(qcrypt::InitKeys(platform::HostPath(platform::kKeyPairDir)), nullptr);
  ASSERT_EQ(qcrypt::GenerateQELKey(), nullptr);
}

// The schema route's operation with the store address of the in-memory store.
platform::Err Route() { return common::InitializeKeysAndDB(common::ZkURI{"zk1:2281"}); }

// One call of the route's operation with what it wrote to standard output and to the log (error
// level) meanwhile. Not for calls on several threads at once.
struct RouteRun {
  platform::Err err;
  std::string out;
  std::string log;
};
// Points descriptor 1 of the whole process at a file while the route runs, which also catches
// output written below the level of C++ streams. Being process-wide, the change would take in the
// output of other threads too.
RouteRun RunRoute() {
  const std::string out_file = host_root + "/route.out", log_file = host_root + "/route.log";
  // O_TRUNC empties the file, so a run does not see the text of the run before it.
  const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  qlog::QlogInit({.Out = log, .Level = "error"});
  // Text still in the buffer belongs to the test program and would otherwise land in the route's
  // file.
  std::fflush(stdout);
  // Keeps a second descriptor for the real standard output, which is put back afterwards.
  const int saved = ::dup(1);
  ::dup2(out, 1);
  RouteRun run;
  run.err = Route();
  // Pushes what the route printed into the file while descriptor 1 still points there. After the
  // switch back it would appear on the real output and be lacking in the result.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  // The logger is turned away from the file before its descriptor is closed; otherwise a later log
  // entry could go to a closed number or to another file that has been given the same number.
  qlog::QlogInit({.Out = -1, .Level = "error"});
  ::close(out);
  ::close(log);
  run.out = qeltest::ReadFile(out_file);
  run.log = qeltest::ReadFile(log_file);
  return run;
}

// The log line of an error-level entry with that message, as the log file holds it.
std::string ErrorLine(std::string_view msg) {
  // This is only the tail of a log line, so callers compare it with ends_with. The newline makes
  // sure that nothing follows the message.
  return "level=error msg=" + platform::LogValue(msg) + "\n";
}

// Starting point of each test and of each case in the tables. The hook goes first so that a
// leftover one cannot disturb the setup. The database other exists only in the test about foreign
// keys of a second database.
void FreshDatabase() {
  SetHook(nullptr);
  PlainSettings();
  LoadProductKey();
  Sql("DROP DATABASE IF EXISTS QELCore; DROP DATABASE IF EXISTS other");
}

// Counts open prepared statements on the whole server, so handles leaked by a pool of any user
// show up. The client prints the name, a tab and the number, for example Prepared_stmt_count, tab,
// 47; stoi stops at the newline after it.
int PreparedOnServer() {
  const std::string s = Sql("SHOW GLOBAL STATUS LIKE 'Prepared_stmt_count'");
  return std::stoi(s.substr(s.find('\t') + 1));
}

// One sorted text for the whole schema, so two states can be compared as strings. The server
// reports a column without a default as SQL NULL, shown here as a dash, and a default of null as
// the word NULL. The authentication tables are left out because the route does not build them.
std::string Columns() {
  return Sql(
      "SELECT table_name, column_name, column_type, is_nullable, IFNULL(column_default, '-'), "
      "extra FROM information_schema.columns WHERE table_schema='QELCore' AND table_name NOT LIKE "
      "'auth%' ORDER BY table_name, ordinal_position");
}

// The join with referential_constraints adds the delete rule and drops primary and unique keys,
// which key_column_usage lists as well.
std::string ForeignKeys() {
  return Sql(
      "SELECT k.table_name, k.column_name, k.referenced_table_name, k.referenced_column_name, "
      "r.delete_rule FROM information_schema.key_column_usage k JOIN "
      "information_schema.referential_constraints r ON r.constraint_schema=k.constraint_schema "
      "AND r.constraint_name=k.constraint_name AND r.table_name=k.table_name WHERE "
      "k.table_schema='QELCore' ORDER BY 1, 2");
}

std::string ReadGolden(const std::string& name) {
  return qeltest::ReadFile(dbtest::SourceDir() + "/tests/schemas/" + name);
}

TEST(Schemas, EmptyServerGetsTheWholeSchemaOnce) {
  FreshDatabase();
  {
    // Keeps other schema sequences out while the two inits run by hand. The block ends before the
    // route is called further down, so the lock is free again by then.
    auto lock = vxtsql::LockSchemaSequence();
    ASSERT_EQ(vxtsql::Instance().Init(), nullptr);
    ASSERT_EQ(mdb::Instance().Init("QELCore"), nullptr);
    // 30 data-service and 17 management statements, all on the server at once.
    EXPECT_EQ(PreparedOnServer(), 47);
    // The slots belong to the data-service schema alone, which is why this is 30 while the server
    // holds 47.
    EXPECT_EQ(vxtsql::Instance().OpenSlots(), 30);
    // Has to run before Fini, while the data-service handles are open, and puts in the master
    // policy row checked below.
    ASSERT_EQ(vxtsql::Instance().InitGlobalFilesPolicy(), nullptr);
    vxtsql::Instance().Fini();
    mdb::Instance().ShutDown();
  }
  EXPECT_EQ(PreparedOnServer(), 0);
  EXPECT_EQ(vxtsql::Instance().OpenSlots(), 0);
  // Adds the three authentication tables: the total below is 20, and 17 remain when names
  // beginning with auth are left out.
  ASSERT_EQ(adb::Instance().Init(), nullptr);

  EXPECT_EQ(Sql("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='QELCore' AND "
                "table_type='BASE TABLE'"),
            "20\n");
  EXPECT_EQ(Sql("SELECT table_name FROM information_schema.tables WHERE table_schema='QELCore' "
                "AND table_type='BASE TABLE' AND table_name NOT LIKE 'auth%' ORDER BY 1"),
            "collections\ncore_chunk_journal\ncore_encrypt_journal\ncore_file_journal\n"
            "core_metadata_journal\ncore_object_journal\nencrypt_policy\nencrypt_pool\n"
            "file_status_monitor\nintegrity_runhistory\npolicy_agents\npolicy_cloudaccounts\n"
            "policy_policies\npolicy_runhistory\npolicy_tiers\nsettings\nvolumes\n");
  EXPECT_EQ(Sql("SELECT table_name FROM information_schema.views WHERE table_schema='QELCore' "
                "ORDER BY 1"),
            "policy_runinfo_latest\npolicy_tiers_view\n");
  EXPECT_EQ(ForeignKeys(),
            "core_chunk_journal\tobjectid\tcore_object_journal\tobjectid\tCASCADE\n"
            "core_file_journal\tchunkid\tcore_chunk_journal\tchunkid\tRESTRICT\n"
            "core_metadata_journal\tsource\tpolicy_tiers\tid\tRESTRICT\n"
            "core_object_journal\tsource\tpolicy_tiers\tid\tRESTRICT\n"
            "core_object_journal\ttarget\tpolicy_cloudaccounts\tid\tRESTRICT\n"
            "policy_runhistory\tcloudtierid\tpolicy_tiers\tid\tRESTRICT\n"
            "policy_runhistory\tpolicyid\tpolicy_policies\tid\tRESTRICT\n"
            "policy_tiers\tagentid\tpolicy_agents\tid\tRESTRICT\n"
            "policy_tiers\tcloudaccountid\tpolicy_cloudaccounts\tid\tRESTRICT\n"
            "policy_tiers\tpolicyid\tpolicy_policies\tid\tRESTRICT\n");
  // The pattern picks the named secondary indexes, such as ib_object, and leaves out those the
  // server names itself after a column or key.
  EXPECT_EQ(Sql("SELECT table_name, index_name, column_name FROM information_schema.statistics "
                "WHERE table_schema='QELCore' AND index_name REGEXP '^i[a-z]_' ORDER BY 2"),
            "core_object_journal\tib_object\tbucket\n"
            "policy_runhistory\tic_cloudtierid\tcloudtierid\n"
            "core_file_journal\tic_file\tchunkid\n"
            "core_object_journal\tie_object\tenckey\n"
            "core_file_journal\tif_file\tfileid\n"
            "core_object_journal\tih_object\thash\n"
            "core_object_journal\tit_object\ttarget\n"
            "core_object_journal\tiu_object\tusecount\n");
  // GROUP_CONCAT joins the columns of one key in key order, so the key of policy_tiers reads
  // agentid,primaryvolume and a swap of the two would show.
  EXPECT_EQ(Sql("SELECT c.table_name, c.constraint_name, GROUP_CONCAT(k.column_name ORDER BY "
                "k.ordinal_position) FROM information_schema.table_constraints c JOIN "
                "information_schema.key_column_usage k ON k.constraint_schema=c.constraint_schema "
                "AND k.table_name=c.table_name AND k.constraint_name=c.constraint_name WHERE "
                "c.constraint_schema='QELCore' AND c.constraint_type='UNIQUE' GROUP BY 1, 2 "
                "ORDER BY 1, 2"),
            "collections\tuc_clname\tcollectionname\n"
            "core_chunk_journal\tobjectid\tobjectid\n"
            "file_status_monitor\tfileid\tfileid\n"
            "policy_agents\tuc_agent\tname\n"
            "policy_cloudaccounts\tuc_name\tname\n"
            "policy_tiers\tuc_src_pri\tagentid,primaryvolume\n"
            "settings\tuc_sname\tname\n");
  const std::string columns = Columns();
  // The golden file pins column types, null rules and defaults, which the checks by name above do
  // not cover.
  EXPECT_EQ(columns, ReadGolden("mariadb_columns.txt"));
  EXPECT_EQ(Sql("SELECT name, description, version, rules, masterid, status FROM "
                "QELCore.policy_policies"),
            std::string("___MASTER_POLICY___\tALL FILES POLICY\t1\t") + vxtsql::kMasterPolicyRules +
                "\t0\t0\n");
  EXPECT_EQ(Sql("SELECT name, value FROM QELCore.settings"), "stubsuffix\t_CBV\n");

  // Again, through the route: nothing changes, and the master policy stays one row.
  const RouteRun again = RunRoute();
  ASSERT_EQ(again.err, nullptr) << platform::ErrorText(again.err);
  // The address line is the only output of a good run. Together with the empty log it shows that a
  // repeated run reports no error.
  EXPECT_EQ(again.out, "Zookeeper URI:: zk1:2281\n");
  EXPECT_EQ(again.log, "");
  EXPECT_EQ(Columns(), columns);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM QELCore.policy_policies"), "1\n");
  EXPECT_EQ(PreparedOnServer(), 0);
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM information_schema.processlist WHERE user='qel'"), "1\n")
      << "only the authentication pool stays open";
}

// Each failing step of the route ends it with that step's own error and its own log line (the
// last error line of the call) and, for the management schema, the error's text as a line of
// standard output, after closing every handle it had opened: no statement stays prepared on the
// server and no statement slot stays filled. The later steps do not run.
TEST(Schemas, RouteFailuresCloseTheHandlesAndReportTheStep) {
  const std::string public_key = platform::HostPath(platform::kKeyPairDir) + "epublickey.pem";
  // The same text serves to pick the statement that fails and to build the expected error, so both
  // follow a change of the statement.
  const std::string mgmt_text = mdb::StatementText(mdb::selectTiersByCollectionId, sqldb::kMySQL);
  // Makes one statement fail by its text. It matches the exact text or the text followed by a
  // space, so a table whose name is only longer, with more letters after the given name, does not
  // match. The inner lambda copies both strings because the hook outlives this call.
  auto fail_statement = [](std::string text, std::string error) {
    SetHook([text, error](std::string_view sent) -> platform::Err {
      return sent == text || sent.starts_with(text + " ") ? platform::NewError(error) : nullptr;
    });
  };
  auto bracketed = [](const std::string& err) { return "[" + err + "]"; };
  // One failing step of the route. The setup runs after FreshDatabase, which would otherwise undo
  // it.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;  // what the route's error holds
    // The message of the route's line, from the error's text.
    std::function<std::string(const std::string& error)> logged;
    bool printed;  // the error's text is a line of standard output
    int tables;    // the tables in place afterwards
  };
  // The table counts show how far the route came: none when a key step fails, 13 when the
  // data-service schema breaks off, and all 17 once only the management statements or the master
  // policy fail.
  const Case cases[] = {
      {"the product key",
       [] {
         // Both places that could supply the key are spoiled: the copy in memory is dropped and
         // the stored one is replaced by text that cannot be unwrapped.
         qcrypt::ResetForTest();
         Put("qelkey", "not a wrapped key");
       },
       "ErrInternalError: Failed to get the qelKey",
       [](const std::string&) { return "Failed to initialize the QEL key"; }, false, 0},
      {"the data-service schema",
       [&] {
         fail_statement("CREATE TABLE IF NOT EXISTS core_metadata_journal",
                        "injected data failure");
       },
       "injected data failure", bracketed, false, 13},
      {"the management schema", [&] { fail_statement(mgmt_text, "injected management failure"); },
       "ErrInitDBFailed: Error preparing statement for getting collection tier details " +
           mgmt_text + ", injected management failure",
       bracketed, true, 17},
      {"the master policy",
       [&] { fail_statement(vxtsql::MasterPolicyCountQuery(), "injected policy failure"); },
       "injected policy failure",
       [](const std::string& err) {
         // This message ends in a newline of its own, which is separate from the one that
         // ErrorLine adds to close the log line.
         return "Error initializing global trv policies, err: " + err + "\n";
       },
       false, 17},
      // Last: the key pair is made again afterwards.
      {"the verification key", [&] { std::filesystem::remove(public_key); },
       "Failed to read public key, open " + platform::HostPath(platform::kKeyPairDir),
       [](const std::string&) { return "Failed to initialize the verify keys"; }, false, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FreshDatabase();
    tc.setup();
    const RouteRun run = RunRoute();
    // The hook is removed before the results are read, so the checks see the state that the
    // failure left and nothing more is injected.
    SetHook(nullptr);
    ASSERT_NE(run.err, nullptr);
    const std::string error = platform::ErrorText(run.err);
    EXPECT_NE(error.find(tc.error), std::string::npos) << error;
    // Cuts out the last log line. The search starts at size minus 2 to skip the final newline: for
    // "a\nb\n" it finds index 1 and leaves "b\n". With a single line rfind gives npos, and adding
    // one wraps to 0, so the whole text is taken.
    const std::string last = run.log.substr(run.log.rfind('\n', run.log.size() - 2) + 1);
    EXPECT_TRUE(last.ends_with(ErrorLine(tc.logged(error)))) << run.log;
    // The address line is printed even by runs that fail early, so it comes first in all cases;
    // only the management schema adds its error below it.
    EXPECT_EQ(run.out, "Zookeeper URI:: zk1:2281\n" + (tc.printed ? error + "\n" : ""));
    EXPECT_EQ(vxtsql::Instance().OpenSlots(), 0);
    EXPECT_EQ(PreparedOnServer(), 0);
    EXPECT_EQ(Sql("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='QELCore' "
                  "AND table_type='BASE TABLE'"),
              std::to_string(tc.tables) + "\n");
    // The policy table exists only in the cases where the data-service schema got that far. It
    // must be empty because the master policy is put in after both schemas, and its count query
    // comes before the insert.
    if (tc.tables > 0) {
      EXPECT_EQ(Sql("SELECT COUNT(*) FROM QELCore.policy_policies"), "0\n");
    }
  }
  // With the causes gone the route completes.
  ASSERT_EQ(qcrypt::GenerateAndWriteKeyPair(platform::HostPath(platform::kKeyPairDir)), nullptr);
  // Needs the new key pair from the line above, as LoadProductKey reads it.
  FreshDatabase();
  ASSERT_EQ(Route(), nullptr);
  EXPECT_EQ(Columns(), ReadGolden("mariadb_columns.txt"));
}

TEST(Schemas, TlsProfileCarriesBothSchemas) {
  FreshDatabase();
  // This login works only when the connection presents the client certificate, so success shows
  // that dbsecure and the three certificate settings reach the driver.
  Put("dbuser", "qelx");
  Put("db_cred", "x509pw");
  Put("dbsecure", "yes");
  ASSERT_EQ(Route(), nullptr);  // the user is refused without its client certificate
  // The 17 tables and the two views; there is no filter on the table type here, unlike in the
  // first test.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='QELCore'"),
            "19\n");
}

// Old tables built by hand, with rows, upgraded in place.
TEST(Schemas, UpgradesFromOlderTablesKeepTheirRows) {
  // A tier and its agent, account and policy, for rows that refer to them.
  const std::string chain =
      "USE QELCore; INSERT INTO policy_agents (id, name, host, fdn) VALUES ('a1', 'agent', 'h', "
      "'f'); INSERT INTO policy_cloudaccounts (id, name, type, uri, region, seckey, "
      "serviceAccountInfo, projectId) VALUES (5, 'acct', 't', 'u', 'r', 'k', '', ''); INSERT INTO "
      "policy_policies (id, name, version, rules) VALUES "
      "(6, 'p', 1, 'r'); INSERT INTO policy_tiers (id, agentid, primaryvolume, secondaryvolume, "
      "cloudaccountid, bucketname, region, policyid, nextrun) VALUES (7, 'a1', 'v', 's', 5, 'b', "
      "'r', 6, NOW());";
  // One old table shape. The setup builds it with rows in it, and the check reads back the new
  // columns together with the old values.
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string check;     // read after the upgrade and after a second Init
    std::string expected;  // its output
  };
  const Case cases[] = {
      {"policies with u_policy_name and without masterid and status",
       [] {
         // The old table has seven columns, so positions above 7 in the check are those the
         // upgrade adds. The old row gets their defaults, masterid 0 and status 1, and the unique
         // key on the name must be gone.
         Sql("CREATE DATABASE QELCore; USE QELCore; CREATE TABLE policy_policies (id INT UNSIGNED "
             "NOT NULL AUTO_INCREMENT, name VARCHAR(64) NOT NULL, description VARCHAR(512), "
             "createtime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT "
             "NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP, version SMALLINT "
             "UNSIGNED NOT NULL, rules VARCHAR(4096) NOT NULL, PRIMARY KEY (id), CONSTRAINT "
             "u_policy_name UNIQUE (name)); INSERT INTO policy_policies (name, version, rules) "
             "VALUES ('old', 2, 'r')");
       },
       "SELECT column_name, column_type, is_nullable, column_default FROM "
       "information_schema.columns WHERE table_schema='QELCore' AND table_name='policy_policies' "
       "AND ordinal_position > 7 ORDER BY ordinal_position; SELECT COUNT(*) FROM "
       "information_schema.statistics WHERE table_schema='QELCore' AND "
       "index_name='u_policy_name'; SELECT name, version, masterid, status FROM "
       "QELCore.policy_policies WHERE name='old'",
       "masterid\tint(10) unsigned\tYES\t0\nstatus\ttinyint(4)\tYES\t1\n0\nold\t2\t0\t1\n"},
      {"cloud accounts without the storage account, service account and project",
       [] {
         // Nine columns here, so the check looks at positions above 9. The added columns do not
         // allow null, and the existing row must come through with empty values in them and its
         // seckey unchanged.
         Sql("CREATE DATABASE QELCore; USE QELCore; CREATE TABLE policy_cloudaccounts (id INT "
             "UNSIGNED NOT NULL AUTO_INCREMENT, name VARCHAR(64) NOT NULL, type VARCHAR(32) NOT "
             "NULL, uri VARCHAR(64) NOT NULL, region VARCHAR(64) NOT NULL, seckeyid VARCHAR(256), "
             "seckey VARBINARY(512) NOT NULL, createtime TIMESTAMP NOT NULL DEFAULT "
             "CURRENT_TIMESTAMP, modifytime TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE "
             "CURRENT_TIMESTAMP, PRIMARY KEY (id), CONSTRAINT uc_name UNIQUE (name)); INSERT INTO "
             "policy_cloudaccounts (name, type, uri, region, seckey) VALUES ('acct', 's3', 'u', "
             "'r', 'key')");
       },
       "SELECT column_name, column_type, is_nullable, IFNULL(column_default, '-') FROM "
       "information_schema.columns WHERE table_schema='QELCore' AND "
       "table_name='policy_cloudaccounts' AND ordinal_position > 9 ORDER BY ordinal_position; "
       "SELECT name, seckey, storageaccountname, HEX(serviceAccountInfo), projectId FROM "
       "QELCore.policy_cloudaccounts",
       "storageaccountname\tvarchar(64)\tNO\t''\nserviceAccountInfo\tvarbinary(8000)\tNO\t-\n"
       "projectId\tvarchar(64)\tNO\t-\nacct\tkey\t\t\t\n"},
      {"run history without the estimates and policyid",
       [&chain] {
         // Builds the full current schema first, because the chain needs its parent tables; only
         // the history table is then swapped for the old shape. Fini closes the prepared
         // statements before their table is dropped.
         ASSERT_EQ(vxtsql::Instance().Init(), nullptr);
         vxtsql::Instance().Fini();
         // The upgrade widens errordetails from 100 to 200 characters and adds three columns. The
         // old run gets 0 for both estimates, but its policyid stays null: the upgrade does not
         // work it out from the tier.
         Sql(chain +
             "DROP TABLE policy_runhistory; CREATE TABLE policy_runhistory (id BIGINT UNSIGNED NOT "
             "NULL AUTO_INCREMENT, instance INT UNSIGNED, cloudtierid INT UNSIGNED NOT NULL, "
             "starttime DATETIME NOT NULL, endtime DATETIME, lastupdatedtime DATETIME NOT NULL, "
             "status VARCHAR(32), errordetails VARCHAR(100), triggersource VARCHAR(32), stopsource "
             "VARCHAR(32), filesmigrated BIGINT UNSIGNED, datasize BIGINT UNSIGNED NOT NULL, "
             "filesdeleted BIGINT UNSIGNED, datasizedeleted BIGINT UNSIGNED, PRIMARY KEY (id), "
             "INDEX ic_cloudtierid (cloudtierid), FOREIGN KEY (cloudtierid) REFERENCES "
             "policy_tiers(id)); INSERT INTO policy_runhistory (id, cloudtierid, starttime, "
             "lastupdatedtime, status, datasize) VALUES (3, 7, NOW(), NOW(), 'done', 10)");
       },
       "SELECT column_name, column_type, IFNULL(column_default, '-') FROM "
       "information_schema.columns WHERE table_schema='QELCore' AND "
       "table_name='policy_runhistory' AND column_name IN ('errordetails', 'estimatedspace', "
       "'estimateforrecall', 'policyid') ORDER BY ordinal_position; SELECT column_name, "
       "referenced_table_name FROM information_schema.key_column_usage WHERE "
       "table_schema='QELCore' AND table_name='policy_runhistory' AND referenced_table_name IS NOT "
       "NULL ORDER BY 1; SELECT id, status, estimatedspace, estimateforrecall, IFNULL(policyid, "
       "'-') FROM QELCore.policy_runhistory; SELECT id, policyid FROM "
       "QELCore.policy_runinfo_latest",
       "errordetails\tvarchar(200)\tNULL\nestimatedspace\tbigint(20)\t0\n"
       "estimateforrecall\ttinyint(4)\t0\npolicyid\tint(10) unsigned\tNULL\n"
       "cloudtierid\tpolicy_tiers\npolicyid\tpolicy_policies\n3\tdone\t0\t0\t-\n3\tNULL\n"},
      {"file journal with a cascading key and offset",
       [&chain] {
         ASSERT_EQ(vxtsql::Instance().Init(), nullptr);
         vxtsql::Instance().Fini();
         // Two changes meet in this table. The column offset becomes chunkoffset and has to keep
         // its value, 42, so it must be renamed and not dropped and added. The cascading key is
         // replaced by a restricting one, and a count of 1 shows that the two do not stand side by
         // side.
         Sql(chain +
             "INSERT INTO core_object_journal (objectid, source, target, bucket, hash) VALUES "
             "('o1', 7, 5, 'b', 'h'); INSERT INTO core_chunk_journal (chunkid, objectid) VALUES "
             "('c1', 'o1'); DROP TABLE core_file_journal; CREATE TABLE core_file_journal (fileid "
             "VARCHAR(36) NOT NULL, chunkid VARCHAR(36) NOT NULL, `offset` INT NOT NULL, time "
             "TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, CONSTRAINT old_cascade FOREIGN KEY "
             "(chunkid) REFERENCES core_chunk_journal (chunkid) ON DELETE CASCADE, INDEX ic_file "
             "(chunkid), INDEX if_file (fileid)); INSERT INTO core_file_journal VALUES ('f1', "
             "'c1', 42, NOW())");
       },
       "SELECT column_name, column_type, is_nullable FROM information_schema.columns WHERE "
       "table_schema='QELCore' AND table_name='core_file_journal' ORDER BY ordinal_position; "
       "SELECT COUNT(*), MIN(r.delete_rule) FROM information_schema.referential_constraints r "
       "WHERE r.constraint_schema='QELCore' AND r.table_name='core_file_journal'; SELECT fileid, "
       "chunkid, chunkoffset FROM QELCore.core_file_journal",
       "fileid\tvarchar(36)\tNO\nchunkid\tvarchar(36)\tNO\nchunkoffset\tint(11)\tYES\n"
       "time\ttimestamp\tNO\n1\tRESTRICT\nf1\tc1\t42\n"},
      {"object journal with an unsigned usecount",
       [] {
         // The count of 4000000000 fits an unsigned column but not a signed one, whose largest
         // value is 2147483647.
         Sql("CREATE DATABASE QELCore; USE QELCore; CREATE TABLE core_object_journal (objectid "
             "VARCHAR(36) NOT NULL, source INT UNSIGNED NOT NULL, target INT UNSIGNED NOT NULL, "
             "bucket VARCHAR(64) NOT NULL, size INT UNSIGNED, hash CHAR(64) NOT NULL, enckey "
             "BIGINT, time TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, usecount INT UNSIGNED, "
             "PRIMARY KEY (objectid)); INSERT INTO core_object_journal (objectid, source, target, "
             "bucket, hash, usecount) VALUES ('o1', 1, 2, 'b', 'h', 4000000000)");
       },
       "SELECT column_type FROM information_schema.columns WHERE table_schema='QELCore' AND "
       "table_name='core_object_journal' AND column_name='usecount'; SELECT objectid FROM "
       "QELCore.core_object_journal",
       "int(11)\no1\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FreshDatabase();
    // Only the last case has a name that begins with "object". It needs a failing Init first and
    // then a corrected row before it joins the path of the others.
    if (std::string(tc.name).starts_with("object")) {
      // A value beyond the signed range cannot be kept: the server refuses the change and Init
      // reports it; with the value in range the change goes through.
      tc.setup();
      platform::Err err = vxtsql::Instance().Init();
      // Also needed after a failed Init, to close whatever was opened before the failure.
      vxtsql::Instance().Fini();
      ASSERT_NE(err, nullptr);
      // The 54 characters end inside the server's error number, so only its first two digits are
      // pinned and not the exact code.
      EXPECT_EQ(err->Error().substr(0, 54),
                "ErrInitDBFailed: Alter Object journal failed, Error 12");
      Sql("UPDATE QELCore.core_object_journal SET usecount=4");
    } else {
      tc.setup();
    }
    ASSERT_EQ(vxtsql::Instance().Init(), nullptr);
    vxtsql::Instance().Fini();
    EXPECT_EQ(Sql(tc.check), tc.expected);
    // Taken after the first upgrade and compared after a second Init, which must find nothing left
    // to change in columns or keys.
    const std::string columns = Columns();
    const std::string keys = ForeignKeys();
    ASSERT_EQ(vxtsql::Instance().Init(), nullptr);
    vxtsql::Instance().Fini();
    EXPECT_EQ(Sql(tc.check), tc.expected);
    EXPECT_EQ(Columns(), columns);
    EXPECT_EQ(ForeignKeys(), keys);
  }
}

TEST(Schemas, RelationsBetweenTheJournals) {
  FreshDatabase();
  ASSERT_EQ(Route(), nullptr);
  // Two agents, each with one tier, share an account and the master policy that the route has
  // inserted; selecting from policy_policies supplies its id. Tier 7 has one object, one chunk and
  // one file row in a chain, and the runs 7 and 9. Tier 8 has run 8.
  Sql("USE QELCore; INSERT INTO policy_agents (id, name, host, fdn) VALUES ('a1', 'agent', 'h', "
      "'f'), ('a2', 'lost', 'h', 'f'); INSERT INTO policy_cloudaccounts (id, name, type, uri, "
      "region, seckey, serviceAccountInfo, projectId) VALUES (5, 'acct', 't', 'u', 'r', 'k', '', "
      "''); INSERT INTO policy_tiers (id, "
      "agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, region, policyid, "
      "nextrun) SELECT 7, 'a1', 'v1', 's', 5, 'b', 'r', id, NOW() FROM policy_policies; INSERT "
      "INTO policy_tiers (id, agentid, primaryvolume, secondaryvolume, cloudaccountid, bucketname, "
      "region, policyid, nextrun) SELECT 8, 'a2', 'v2', 's', 5, 'b', 'r', id, NOW() FROM "
      "policy_policies; INSERT INTO core_object_journal (objectid, source, target, bucket, hash) "
      "VALUES ('o1', 7, 5, 'b', 'h'); INSERT INTO core_chunk_journal (chunkid, objectid) VALUES "
      "('c1', 'o1'); INSERT INTO core_file_journal (fileid, chunkid, chunkoffset) VALUES ('f1', "
      "'c1', 0); INSERT INTO policy_runhistory (id, cloudtierid, starttime, lastupdatedtime, "
      "datasize) VALUES (7, 7, NOW(), NOW(), 1), (8, 8, NOW(), NOW(), 1), (9, 7, NOW(), NOW(), 1)");
  struct Case {
    const char* sql;
    const char* error;  // the server's error number in the client's text, "" for success
  };
  // The cases run in order on the same rows. Error 1062 is a duplicate key and 1451 a parent row
  // still in use. The object cannot be deleted at first, since the cascade to its chunk is stopped
  // by the file row. Once the file rows are deleted, the same statement succeeds.
  const Case cases[] = {
      {"INSERT INTO core_chunk_journal (chunkid, objectid) VALUES ('c2', 'o1')", "ERROR 1062"},
      {"DELETE FROM core_chunk_journal WHERE chunkid='c1'", "ERROR 1451"},
      {"DELETE FROM core_object_journal WHERE objectid='o1'", "ERROR 1451"},
      {"DELETE FROM policy_cloudaccounts WHERE id=5", "ERROR 1451"},
      {"INSERT INTO policy_tiers (agentid, primaryvolume, secondaryvolume, cloudaccountid, "
       "bucketname, region, policyid, nextrun) VALUES ('a1', 'v1', 's', 5, 'b', 'r', 1, NOW())",
       "ERROR 1062"},
      {"INSERT INTO file_status_monitor VALUES ('f1', NOW()), ('f1', NOW())", "ERROR 1062"},
      {"DELETE FROM core_file_journal", ""},
      {"DELETE FROM core_object_journal WHERE objectid='o1'", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.sql);
    std::string out;
    // TrySql hands back the exit status and the client's text, so a refused statement can be
    // checked here and does not end the test.
    const int rc = server->TrySql(std::string("USE QELCore; ") + tc.sql, &out);
    if (*tc.error) {
      EXPECT_NE(rc, 0);
      EXPECT_NE(out.find(tc.error), std::string::npos) << out;
    } else {
      EXPECT_EQ(rc, 0) << out;
    }
  }
  // The object's chunk went with it.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM QELCore.core_chunk_journal"), "0\n");
  // The newest run of each tier, with policyid.
  EXPECT_EQ(Sql("SELECT id, cloudtierid, IFNULL(policyid, '-') FROM "
                "QELCore.policy_runinfo_latest ORDER BY id"),
            "8\t8\t-\n9\t7\t-\n");
  // A tier shows with its agent, account and policy names.
  EXPECT_EQ(Sql("SELECT id, agentname, cloudaccountname, policyname FROM "
                "QELCore.policy_tiers_view ORDER BY id"),
            "7\tagent\tacct\t___MASTER_POLICY___\n8\tlost\tacct\t___MASTER_POLICY___\n");
}

TEST(Schemas, RecoveryAfterAFailurePartWay) {
  FreshDatabase();
  // The server goes away while the chunk journal is being created.
  SetHook([](std::string_view text) -> platform::Err {
    // The hook returns no error itself. The statement goes on to a server that has just stopped,
    // so the error comes from the real driver.
    if (text.starts_with("CREATE TABLE IF NOT EXISTS core_chunk_journal")) server->Stop();
    return nullptr;
  });
  platform::Err err = vxtsql::Instance().Init();
  vxtsql::Instance().Fini();
  SetHook(nullptr);
  ASSERT_NE(err, nullptr);
  // The text ends at "Error 20", the start of client errors such as 2006 and 2013, because the
  // exact number depends on the moment at which the connection breaks.
  const std::string prefix =
      "ErrInitDBFailed: Error preparing statement for inserting to chunk table, query: " +
      vxtsql::getCreateChunkJournalQuery(sqldb::kMySQL) + ", Error 20";
  EXPECT_EQ(err->Error().substr(0, prefix.size()), prefix);
  server->Restart();
  // Writes the address again with the port of the restarted server.
  PlainSettings();
  // What was created before the failure stays.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='QELCore'"),
            "12\n");
  // The route must carry on from the partly built schema and reach the same columns as on an empty
  // server.
  ASSERT_EQ(Route(), nullptr);
  EXPECT_EQ(Columns(), ReadGolden("mariadb_columns.txt"));

  // A view dropped between the two schemas: the management statement that reads it fails.
  {
    auto lock = vxtsql::LockSchemaSequence();
    ASSERT_EQ(vxtsql::Instance().Init(), nullptr);
    // The data-service schema is complete at this point and the lock keeps other sequences out, so
    // nothing puts the view back before the management init needs it.
    Sql("DROP VIEW QELCore.policy_tiers_view");
    platform::Err mgmt = mdb::Instance().Init("QELCore");
    ASSERT_NE(mgmt, nullptr);
    const std::string text = mdb::StatementText(mdb::selectTiersByCollectionId, sqldb::kMySQL);
    // The fixed part in front of the statement has 79 characters, and ", Er" adds 4, hence 83 plus
    // the statement's length. The server's error itself is not pinned.
    EXPECT_EQ(mgmt->Error().substr(0, 83 + text.size()),
              "ErrInitDBFailed: Error preparing statement for getting collection tier details " +
                  text + ", Er");
    // The statements prepared before it stay open until ShutDown.
    EXPECT_EQ(PreparedOnServer(), 30 + 15);
    // Each side closes its own handles: ShutDown the 15 management statements that were ready
    // before the failure, Fini the 30 of the data service.
    mdb::Instance().ShutDown();
    vxtsql::Instance().Fini();
    EXPECT_EQ(PreparedOnServer(), 0);
  }
  // A table dropped between runs comes back.
  Sql("DROP TABLE QELCore.core_metadata_journal");
  ASSERT_EQ(Route(), nullptr);
  EXPECT_EQ(Columns(), ReadGolden("mariadb_columns.txt"));
}

// Replacing the cascading key takes two statements, a drop and an add. If the add fails, the table
// is left with no key at all, and a later Init has to notice that and not only look for a
// cascading key.
TEST(Schemas, FileJournalKeyLostByAFailedReAddIsRepaired) {
  FreshDatabase();
  ASSERT_EQ(Route(), nullptr);
  // Puts the table back into the old state with a cascading key, so the next Init wants to replace
  // it.
  Sql("USE QELCore; ALTER TABLE core_file_journal DROP FOREIGN KEY core_file_journal_ibfk_1; "
      "ALTER TABLE core_file_journal ADD CONSTRAINT old_cascade FOREIGN KEY (chunkid) REFERENCES "
      "core_chunk_journal (chunkid) ON DELETE CASCADE");
  int adds = 0;
  // Fails only the first attempt to add the key and counts all of them. The counter is what later
  // tells a repair from an Init that did nothing.
  SetHook([&adds](std::string_view text) -> platform::Err {
    if (text.find("ADD FOREIGN KEY (chunkid)") == std::string_view::npos) return nullptr;
    if (++adds == 1) return platform::NewError("injected add failure");
    return nullptr;
  });
  platform::Err err = vxtsql::Instance().Init();
  vxtsql::Instance().Fini();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "injected add failure");
  const std::string keys =
      "SELECT COUNT(*), IFNULL(MIN(delete_rule), '-') FROM information_schema.referential_"
      "constraints WHERE constraint_schema='QELCore' AND table_name='core_file_journal'";
  // The drop went through before the injected error, so the table now has no foreign key.
  EXPECT_EQ(Sql(keys), "0\t-\n");
  ASSERT_EQ(vxtsql::Instance().Init(), nullptr);
  vxtsql::Instance().Fini();
  EXPECT_EQ(Sql(keys), "1\tRESTRICT\n");
  EXPECT_EQ(adds, 2);
  ASSERT_EQ(vxtsql::Instance().Init(), nullptr);  // a complete table is left alone
  vxtsql::Instance().Fini();
  // Still 2: with the restricting key in place, Init sends no further statement to add one.
  EXPECT_EQ(adds, 2);
  // The hook refers to the local counter, so it is removed before the counter goes out of scope.
  SetHook(nullptr);
}

TEST(Schemas, CascadingKeyOfAnotherDatabaseIsNotFollowed) {
  FreshDatabase();
  // A second database with the same table names and a cascading key. A lookup by table name alone
  // would find this key and take it for one that has to be replaced in QELCore.
  Sql("CREATE DATABASE other; USE other; CREATE TABLE core_chunk_journal (chunkid VARCHAR(36) NOT "
      "NULL PRIMARY KEY); CREATE TABLE core_file_journal (chunkid VARCHAR(36) NOT NULL, "
      "CONSTRAINT other_cascade FOREIGN KEY (chunkid) REFERENCES core_chunk_journal (chunkid) ON "
      "DELETE CASCADE)");
  // The first call builds the schema and the second goes over a complete one. In the result the
  // key of the other database is untouched, and the one in QELCore still has the first name the
  // server gives, so it was not added a second time.
  ASSERT_EQ(Route(), nullptr);
  ASSERT_EQ(Route(), nullptr);
  EXPECT_EQ(Sql("SELECT constraint_schema, constraint_name, delete_rule FROM "
                "information_schema.referential_constraints WHERE table_name='core_file_journal' "
                "ORDER BY 1"),
            "other\tother_cascade\tCASCADE\nQELCore\tcore_file_journal_ibfk_1\tRESTRICT\n");
}

// Both calls start on an empty server and compete to create the same tables and the same policy
// row. They must both succeed, with one master policy in the end.
TEST(Schemas, TwoRouteCallsAtOnce) {
  FreshDatabase();
  // Each thread writes only its own element, and the test reads them after both joins, so no lock
  // is needed.
  platform::Err errs[2];
  std::thread a([&] { errs[0] = Route(); });
  std::thread b([&] { errs[1] = Route(); });
  a.join();
  b.join();
  // The text after the check is evaluated only when the check fails, so a null error is not
  // dereferenced here.
  EXPECT_EQ(errs[0], nullptr) << errs[0]->Error();
  EXPECT_EQ(errs[1], nullptr) << errs[1]->Error();
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM QELCore.policy_policies"), "1\n");
  EXPECT_EQ(PreparedOnServer(), 0);
}

TEST(Schemas, BadServersGiveTheStepsError) {
  struct Case {
    const char* name;
    std::string setup;  // run as root on a fresh server
    std::string user, password;
    std::string error;  // the start of Init's error
  };
  // An existing table is left as it is by CREATE TABLE IF NOT EXISTS, so a foreign shape shows
  // only at a later statement that names a column it lacks: error 1054 for an unknown column in a
  // prepared statement, 1072 for a key on one.
  const Case cases[] = {
      {"read-only user", "CREATE DATABASE QELCore", "reader", "readpw",
       "Error 1044 (42000): Access denied for user 'reader'@'%' to database 'QELCore'"},
      {"foreign agents table",
       "CREATE DATABASE QELCore; CREATE TABLE QELCore.policy_agents (name INT PRIMARY KEY, note "
       "VARCHAR(10))",
       "qel", "Pw;@/:{}x",
       "ErrInitDBFailed: Error preparing statement for inserting to agents table, query: INSERT "
       "INTO policy_agents (id, name, iscluster, host, fdn, capabilities) VALUES (?, ?, ?, ?, ?, "
       "?), Error 1054"},
      {"foreign metadata journal",
       "CREATE DATABASE QELCore; CREATE TABLE QELCore.core_metadata_journal (fileid INT PRIMARY "
       "KEY)",
       "qel", "Pw;@/:{}x",
       "ErrInitDBFailed: Prepared statement for inserting into metadata journal failed, Error "
       "1054"},
      {"foreign file journal without chunkid",
       "CREATE DATABASE QELCore; CREATE TABLE QELCore.core_file_journal (fileid INT PRIMARY KEY)",
       "qel", "Pw;@/:{}x", "Error 1072"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FreshDatabase();
    // Runs before the login is changed and goes through the test's own client, so it works even in
    // the case where the service's user may only read.
    Sql(tc.setup);
    const std::string before = Columns();
    Put("dbuser", tc.user);
    Put("db_cred", tc.password);
    platform::Err err = vxtsql::Instance().Init();
    vxtsql::Instance().Fini();
    ASSERT_NE(err, nullptr);
    // Compares only the start of the error, as long as the expected text, because the server's own
    // wording follows.
    EXPECT_EQ(err->Error().substr(0, tc.error.size()), tc.error);
    // Nothing of the foreign table went missing.
    const std::string after = Columns();
    // Init may have added columns and tables before it failed, so the two texts are not compared
    // as a whole. Each old line must still occur somewhere in the new text. In the read-only case
    // the old text is empty and there is nothing to look for.
    std::istringstream lines(before);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_NE(after.find(line + "\n"), std::string::npos) << line;
    }
  }
}

TEST(Schemas, ManagementSeedAndShutDown) {
  FreshDatabase();
  ASSERT_EQ(Route(), nullptr);
  // An existing value is kept on this dialect.
  Sql("UPDATE QELCore.settings SET value='_OWN'");
  mdb::SqlDb& mgmt = mdb::Instance();
  ASSERT_EQ(mgmt.Init("QELCore"), nullptr);
  // Only the management statements are open now, since the route has closed its own handles.
  EXPECT_EQ(PreparedOnServer(), 17);
  // The seed of stubsuffix must not overwrite the value set above: a plain insert would fail on
  // the unique name, and a replacing one would bring back _CBV.
  EXPECT_EQ(Sql("SELECT name, value FROM QELCore.settings"), "stubsuffix\t_OWN\n");
  mgmt.ShutDown();
  // The second call finds nothing open and must be harmless.
  mgmt.ShutDown();
  EXPECT_EQ(PreparedOnServer(), 0);
  // A missing database: the open succeeds, the ping fails and closes the pool.
  Sql("DROP DATABASE QELCore");
  platform::Err err = mgmt.Init("QELCore");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error().substr(0, 70),
            "ErrInitDBFailed: Error opening database [QELCore]. Error 1049 (42000):");
  // Must also be allowed after an Init that failed before it had prepared a statement.
  mgmt.ShutDown();
}

}  // namespace

// The test framework takes ownership of Env and runs its SetUp once before the first test and its
// TearDown after the last, so one server serves the whole program.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new Env);
  return RUN_ALL_TESTS();
}
