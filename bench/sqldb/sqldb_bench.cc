// A prepared single-row select and a prepared insert through our SQL layer against the same
// statements through MariaDB Connector/C used directly, and the pool under 50 concurrent
// callers, on one private MariaDB (tests/fixtures/mariadb.sh) on loopback.
// Run: build/bench/sqldb/sqldb_bench [iterations]

#include <mysql.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "microservices/common/db/sqldb/settings.h"
#include "microservices/common/db/sqldb/sqldb.h"
#include "tests/fixtures/shell.h"

namespace {

using Clock = std::chrono::steady_clock;
using qeltest::Quote;
using qeltest::ShOrExit;

// Mean time per call in microseconds: 5000 calls in 0.5 s are 100 each.
double Micros(Clock::duration d, int n) {
  return std::chrono::duration<double, std::micro>(d).count() / n;
}

void Die(const std::string& what) {
  std::cerr << what << "\n";
  std::exit(1);
}

// The same two statements through Connector/C's prepared-statement calls.
struct Direct {
  // One connection carries both statements, so this object is for one thread at a time. The handle
  // is made before the constructor body runs, which sets options on it.
  MYSQL* m = mysql_init(nullptr);
  MYSQL_STMT* sel = nullptr;
  MYSQL_STMT* ins = nullptr;

  Direct(const std::string& port) {
    // Set before connecting, when the option takes effect; it keeps this path on TCP like the
    // pool's connections to the same address.
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    if (!mysql_real_connect(m, "127.0.0.1", "bench", "benchpw", "benchdb",
                            static_cast<unsigned>(std::stoi(port)), nullptr, 0)) {
      Die(mysql_error(m));
    }
    sel = mysql_stmt_init(m);
    ins = mysql_stmt_init(m);
    const char* s = "SELECT name FROM t WHERE id=?";
    const char* i = "INSERT INTO t2 (id, name) VALUES (?, ?)";
    // Both statements are prepared once here, so the timed loops pay only for binding, executing
    // and fetching. A nonzero result means failure.
    if (mysql_stmt_prepare(sel, s, std::strlen(s)) || mysql_stmt_prepare(ins, i, std::strlen(i))) {
      Die(mysql_error(m));
    }
  }
  ~Direct() {
    // The statements belong to the connection and are closed before it.
    mysql_stmt_close(sel);
    mysql_stmt_close(ins);
    mysql_close(m);
  }
  // Binds, executes and fetches one row. The bindings point at locals of this call, so they are
  // set again every time and must not outlive it.
  std::string Select(long long id) {
    MYSQL_BIND p{};
    p.buffer_type = MYSQL_TYPE_LONGLONG;
    p.buffer = &id;
    mysql_stmt_bind_param(sel, &p);
    if (mysql_stmt_execute(sel)) Die(mysql_stmt_error(sel));
    // Large enough for the VARCHAR(64) column even at four bytes a character: 64 * 4 = 256. The
    // text is taken by len, so no room for a terminator is needed.
    char buf[256];
    unsigned long len = 0;
    MYSQL_BIND r{};
    r.buffer_type = MYSQL_TYPE_STRING;
    r.buffer = buf;
    r.buffer_length = sizeof buf;
    r.length = &len;
    mysql_stmt_bind_result(sel, &r);
    // Brings the whole result to the client, which leaves the connection free for the next
    // statement.
    mysql_stmt_store_result(sel);
    std::string out;
    // Only a return of 0 is a complete row; with no row, out stays empty.
    if (mysql_stmt_fetch(sel) == 0) out.assign(buf, len);
    mysql_stmt_free_result(sel);
    return out;
  }
  void Insert(long long id, const std::string& name) {
    MYSQL_BIND p[2]{};
    unsigned long len = name.size();
    p[0].buffer_type = MYSQL_TYPE_LONGLONG;
    p[0].buffer = &id;
    p[1].buffer_type = MYSQL_TYPE_STRING;
    // The cast only satisfies the field's type; an input parameter is read, not written. The
    // pointer stays valid because execution happens before this call returns.
    p[1].buffer = const_cast<char*>(name.data());
    p[1].buffer_length = len;
    p[1].length = &len;
    mysql_stmt_bind_param(ins, p);
    if (mysql_stmt_execute(ins)) Die(mysql_stmt_error(ins));
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  char tmpl[] = "/tmp/qel-sqldb-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::setenv("DB_OWNER_PID", std::to_string(::getpid()).c_str(), 1);
  std::istringstream started(ShOrExit("bash " +
                                      Quote(qeltest::SourceDir() + "/tests/fixtures/mariadb.sh") +
                                      " start " + Quote(dir + "/db")));
  std::string port;
  int pid = 0;
  started >> port >> pid;
  const std::string client =
      "mariadb --no-defaults -S " + Quote(dir + "/db/mysqld.sock") + " -uroot -N -B -e ";
  // Table t holds ids 1 to 1000 with names name1 to name1000, filled from a MariaDB sequence
  // table. t2 takes the direct inserts and t3 ours, so both can use the ids 0 to n-1 without
  // meeting a duplicate key.
  ShOrExit(client +
           Quote("CREATE DATABASE benchdb; CREATE USER 'bench'@'%' IDENTIFIED BY 'benchpw';"
                 "GRANT ALL ON benchdb.* TO 'bench'@'%';"
                 "CREATE TABLE benchdb.t (id INT PRIMARY KEY, name VARCHAR(64));"
                 "CREATE TABLE benchdb.t2 (id INT PRIMARY KEY, name VARCHAR(64));"
                 "CREATE TABLE benchdb.t3 (id INT PRIMARY KEY, name VARCHAR(64));"
                 "USE benchdb; INSERT INTO t SELECT seq, CONCAT('name', seq) FROM seq_1_to_1000;"));

  sqldb::ConnConfig c;
  c.host = "127.0.0.1";
  c.port = port;
  c.user = "bench";
  c.password = "benchpw";
  c.database = "benchdb";
  auto db = sqldb::Open("mysql", c);
  if (!db) Die(db.error()->Error());
  // The limits are set before the first statement is prepared, so they hold for all the load
  // below.
  sqldb::ApplyPoolLimits(**db);
  auto sel = (*db)->Prepare("SELECT name FROM t WHERE id=?");
  auto ins = (*db)->Prepare("INSERT INTO t3 (id, name) VALUES (?, ?)");
  if (!sel || !ins) Die("prepare failed");
  Direct direct(port);

  // Warm both paths, then time them one after the other.
  for (int i = 0; i < 200; ++i) {
    std::string name;
    // i % 1000 + 1 keeps the id within the filled rows: 999 gives 1000, and 1000 starts again at
    // 1.
    platform::IgnoreError((*sel)->QueryRow({i % 1000 + 1}).Scan(name),
                          "only the time counts while warming up");
    direct.Select(i % 1000 + 1);
  }
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    std::string name;
    // Scan returns an error, so true means failure; Exec below returns a result, so there the test
    // is the other way round.
    if ((*sel)->QueryRow({i % 1000 + 1}).Scan(name)) Die("select failed");
  }
  const double ours_select = Micros(Clock::now() - t0, n);
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) direct.Select(i % 1000 + 1);
  const double direct_select = Micros(Clock::now() - t0, n);
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (!(*ins)->Exec({i, "inserted"})) Die("insert failed");
  }
  const double ours_insert = Micros(Clock::now() - t0, n);
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) direct.Insert(i, "inserted");
  const double direct_insert = Micros(Clock::now() - t0, n);

  // 50 callers share the pool; the server counts the connections it sees.
  const int callers = 50;
  // With the default 5000 each caller makes 500 selects, 25000 in all; the lower bound of 1 keeps
  // the callers busy when n is under 10.
  const int per_caller = std::max(1, n / 10);
  // Failures are counted across threads instead of ending the program from one of them, and the
  // total decides the exit status.
  std::atomic<int> failures{0};
  t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    // t is copied because the loop changes it while the threads run. The rest is used by
    // reference, which holds since every thread is joined before those objects go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < per_caller; ++i) {
        std::string name;
        // All callers share the one prepared statement. Each begins at its own offset: with 500
        // selects apiece, caller 1 starts at id 501 and caller 2 wraps round to id 1.
        if ((*sel)->QueryRow({(t * per_caller + i) % 1000 + 1}).Scan(name)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Read after the joins, so it covers starting the threads and waiting for the slowest caller.
  const auto pooled = Clock::now() - t0;
  const double pooled_per_s = callers * per_caller / std::chrono::duration<double>(pooled).count();
  // Turns the mean select time into a rate for comparison: 100 us is 10000 per second.
  const double single_per_s = 1e6 / ours_select;
  // Asked while the pool is still open. The count takes in the connection of direct, which logs in
  // as the same user, so ten idle pool connections show as 11; this client is root and is not
  // counted.
  const std::string seen = ShOrExit(
      client + Quote("SELECT COUNT(*) FROM information_schema.processlist WHERE user='bench'"));

  // Here the ratio is the direct time over ours, so 1.00 is parity and a lower figure is the
  // overhead of our layer: 80 us against 100 us prints 0.80.
  std::printf("prepared select, one row: ours %.1f us, Connector/C %.1f us, ratio %.2f\n",
              ours_select, direct_select, direct_select / ours_select);
  std::printf("prepared insert: ours %.1f us, Connector/C %.1f us, ratio %.2f\n", ours_insert,
              direct_insert, direct_insert / ours_insert);
  std::printf(
      "pool, %d callers: %.0f selects/s against %.0f/s for one caller (ratio %.2f), "
      "%d failures, %s connections open afterwards (idle limit 10)\n",
      callers, pooled_per_s, single_per_s, pooled_per_s / single_per_s, failures.load(),
      seen.substr(0, seen.find('\n')).c_str());
  // Statements close before the pool they came from, and the pool before the server is stopped.
  platform::IgnoreError((*sel)->Close(), "the measurement is over");
  platform::IgnoreError((*ins)->Close(), "the measurement is over");
  platform::IgnoreError((*db)->Close(), "the measurement is over");
  ShOrExit("bash " + Quote(qeltest::SourceDir() + "/tests/fixtures/mariadb.sh") + " stop " +
           std::to_string(pid));
  std::filesystem::remove_all(dir);
  return failures.load() == 0 ? 0 : 1;
}
