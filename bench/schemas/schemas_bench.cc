// The data-service and management schemas' Init (both, with their statements prepared and
// closed again) on an empty server and on a current schema, against the same DDL fed to the
// mariadb client as one script, on one private MariaDB (tests/fixtures/mariadb.sh) on loopback.
// Run: build/bench/schemas/schemas_bench [rounds]

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "microservices/common/db/sqldb/sqldb.h"
#include "microservices/common/db/sqldb/testing.h"
#include "microservices/common/db/vxtsql/queries.h"
#include "microservices/common/db/vxtsql/vxtsql.h"
#include "microservices/mgmt/mdb/mdb.h"
#include "shared/platform/os/env.h"
#include "shared/qlog/qlog.h"
#include "tests/fixtures/fake_store.h"
#include "tests/fixtures/shell.h"

namespace {

using Clock = std::chrono::steady_clock;
using qeltest::Quote;
using qeltest::ShOrExit;
using sqldb::kMySQL;

// Exits with status 1 from wherever it is called, so the timed lambdas can return a plain time and
// need no error path.
void Die(const std::string& what) {
  std::cerr << what << "\n";
  std::exit(1);
}

// What Init sends that changes or reads the schema, in its order, as one client script (the
// prepared statements and the seed aside).
std::string Script() {
  const auto d = kMySQL;
  // Order matters: the database is created and selected first so that the bare table names
  // resolve, and each table comes before the statements that alter it. The script also runs a
  // second time on the schema it has just made, and the client stops at the first error, so every
  // statement has to be repeatable.
  const std::string statements[] = {
      "CREATE DATABASE IF NOT EXISTS QELCore",
      "USE QELCore",
      vxtsql::getCreatePolicyCloudAccountQuery(d),
      vxtsql::getAlterPolicyCloudAccountQuery(d),
      vxtsql::getCreatePolicyAgentQuery(d),
      vxtsql::getAlterPoliciesAgents(d),
      vxtsql::getCreatePoliciesQuery(d),
      vxtsql::getAlterPoliciesQuery(d),
      vxtsql::getCreatePolicyTierQuery(d),
      vxtsql::getAlterPolicyTierQuery(d),
      vxtsql::getTiersViewQuery(d),
      vxtsql::getCreatePolicyRunHistoryQuery(d),
      vxtsql::getRunHistoryPolicyIdColumnQuery(),
      vxtsql::getAlterPolicyRunhistoryQuery(d, false),
      vxtsql::getRunInfoLatestViewQuery(d),
      vxtsql::getCreateEncryptJournalQuery(d),
      vxtsql::getCreateEncryptPoolQuery(d),
      vxtsql::getCreateEncryptPolicyQuery(d),
      vxtsql::getCreateIntegrityRunHistoryQuery(d),
      vxtsql::getCreateObjectJournalQuery(d),
      vxtsql::getAlterObjectJournalQuery(),
      vxtsql::getCreateChunkJournalQuery(d),
      vxtsql::getCreateFileJournalQuery(d),
      vxtsql::getFileJournalCascadeKeyQuery(d),
      vxtsql::getFileJournalChunkKeyQuery(d),
      vxtsql::getCreateFileStatusMonitorQuery(d),
      vxtsql::getCreateMetadataJournalQuery(d),
      vxtsql::getAlterMetadataJournalQuery(d),
      mdb::CreateCollectionsTable(d),
      mdb::CreateVolumesTable(d),
      mdb::CreateSettingsTable(d),
  };
  std::string script;
  // The builders' texts are joined with the terminator added here, so "USE QELCore" goes in as
  // "USE QELCore;" on a line of its own.
  for (const auto& s : statements) script += s + ";\n";
  return script;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  char tmpl[] = "/tmp/qel-schemas-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::setenv("QEL_HOST_ROOT", (dir + "/root").c_str(), 1);
  ::setenv("DB_OWNER_PID", std::to_string(::getpid()).c_str(), 1);
  const std::string fixture = Quote(qeltest::SourceDir() + "/tests/fixtures/mariadb.sh");
  std::istringstream started(ShOrExit("bash " + fixture + " start " + Quote(dir + "/db")));
  std::string port;
  int pid = 0;
  // The port comes first in the script's output, then the process id that the stop command needs.
  started >> port >> pid;
  const std::string client =
      "mariadb --no-defaults -S " + Quote(dir + "/db/mysqld.sock") + " -uroot -N -B";
  // The rights cover all databases because QELCore is dropped in every round and Init, running as
  // this user, has to create it again.
  ShOrExit(
      client + " -e " +
      Quote("CREATE USER 'bench'@'%' IDENTIFIED BY 'benchpw'; GRANT ALL ON *.* TO 'bench'@'%';"));

  // Only failures are logged, and not on the terminal.
  qlog::LogConfig log;
  log.Out = ::open("/dev/null", O_WRONLY);
  log.Level = "error";
  qlog::QlogInit(log);

  // The settings as the coordination store would give them.
  auto zk = std::make_unique<qeltest::ScopedFakeStore>();
  // The second callback answers with the same password whatever name it is asked for; it must
  // match the one in CREATE USER above, or Init cannot log in.
  sqldb::UseStoredCreds(
      {[] { return false; },
       [](std::string_view) -> platform::Result<std::string> { return std::string("benchpw"); }});
  // These entries have to be in place before the first call of ours, which connects with them.
  zk->Put("dburi", "127.0.0.1:" + port);
  zk->Put("dbuser", "bench");
  zk->Put("dbsecure", "no");

  // Times a full cycle. Both schemas are closed again inside the measurement, so that the next
  // call starts from Init once more instead of finding open connections and prepared statements.
  auto ours = [] {
    const auto t0 = Clock::now();
    if (platform::Err err = vxtsql::Instance().Init()) Die(err->Error());
    if (platform::Err err = mdb::Instance().Init("QELCore")) Die(err->Error());
    vxtsql::Instance().Fini();
    mdb::Instance().ShutDown();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  const std::string script_file = dir + "/schema.sql";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the client reads it.
  std::ofstream(script_file) << Script();
  // The time includes starting the client process and connecting, as a user running the script
  // would see it.
  auto theirs = [&] {
    const auto t0 = Clock::now();
    ShOrExit(client + " < " + Quote(script_file) + " > /dev/null");
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  const std::string drop = client + " -e 'DROP DATABASE IF EXISTS QELCore'";

  // The schema this leaves behind does not matter, since each round begins with a drop.
  ours();  // warm the server's caches once
  double ours_empty = 0, ours_current = 0, client_empty = 0, client_current = 0;
  for (int i = 0; i < rounds; ++i) {
    // Each side is called twice after a drop: the first call meets an empty server, the second the
    // schema the first one left. The drop in the middle gives the client the same empty start. Ten
    // rounds therefore give ten samples for each of the four sums, and the drops themselves are
    // not timed.
    ShOrExit(drop);
    ours_empty += ours();
    ours_current += ours();
    ShOrExit(drop);
    client_empty += theirs();
    client_current += theirs();
  }
  ours_empty /= rounds;
  ours_current /= rounds;
  client_empty /= rounds;
  client_current /= rounds;
  // The ratio is our time over the client's, so lower is better for us: 50 ms against 100 ms
  // prints 0.50.
  std::printf("Init on an empty server: ours %.1f ms, mariadb client script %.1f ms, ratio %.2f\n",
              ours_empty, client_empty, ours_empty / client_empty);
  std::printf("Init on a current schema: ours %.1f ms, mariadb client script %.1f ms, ratio %.2f\n",
              ours_current, client_current, ours_current / client_current);

  // The store and the credentials are taken away only after the last Init, and the server is
  // stopped before its data directory is deleted.
  zk.reset();
  sqldb::UseStoredCreds({});
  ShOrExit("bash " + fixture + " stop " + std::to_string(pid));
  std::filesystem::remove_all(dir);
  return 0;
}
