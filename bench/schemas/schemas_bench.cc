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
#include "microservices/common/db/sqldb/stored_creds.h"
#include "microservices/common/db/vxtsql/queries.h"
#include "microservices/common/db/vxtsql/vxtsql.h"
#include "microservices/mgmt/mdb/mdb.h"
#include "shared/platform/env.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/fake_conn.h"
#include "shared/qzk/qzk.h"
#include "shared/qzk/testing.h"

namespace {

using Clock = std::chrono::steady_clock;
using sqldb::kMySQL;

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int Shell(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int rc = ::pclose(p);
  if (out) *out = text;
  return rc;
}

void Die(const std::string& what) {
  std::cerr << what << "\n";
  std::exit(1);
}

std::string Sh(const std::string& cmd) {
  std::string out;
  if (Shell(cmd, &out) != 0) Die("failed: " + cmd);
  return out;
}

// What Init sends that changes or reads the schema, in its order, as one client script (the
// prepared statements and the seed aside).
std::string Script() {
  const auto d = kMySQL;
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
  for (const auto& s : statements) script += s + ";\n";
  return script;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  char tmpl[] = "/tmp/qel-schemas-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::setenv("QEL_HOST_ROOT", (dir + "/root").c_str(), 1);
  std::filesystem::create_directories(dir + "/root/etc/opt/velmor/qel");
  std::ofstream(dir + "/root/etc/opt/velmor/qel/zkdigest.config") << "password=Secret12\n";
  ::setenv("DB_OWNER_PID", std::to_string(::getpid()).c_str(), 1);
  const std::string fixture = Quote(std::string(QEL_SOURCE_DIR) + "/tests/fixtures/mariadb.sh");
  std::istringstream started(Sh("bash " + fixture + " start " + Quote(dir + "/db")));
  std::string port;
  int pid = 0;
  started >> port >> pid;
  const std::string client =
      "mariadb --no-defaults -S " + Quote(dir + "/db/mysqld.sock") + " -uroot -N -B";
  Sh(client + " -e " +
     Quote("CREATE USER 'bench'@'%' IDENTIFIED BY 'benchpw'; GRANT ALL ON *.* TO 'bench'@'%';"));

  // Only failures are logged, and not on the terminal.
  qlog::LogConfig log;
  log.Out = ::open("/dev/null", O_WRONLY);
  log.Level = "error";
  qlog::QlogInit(log);

  // The settings as the coordination store would give them.
  platform::SetEnv("ZK_URI", "zk1:2281");
  auto store = std::make_shared<qzk::FakeStore>();
  qzk::SetConnectorForTest(
      [store](const std::vector<std::string>&,
              std::chrono::milliseconds) -> platform::Result<std::shared_ptr<qzk::Conn>> {
        return std::shared_ptr<qzk::Conn>(std::make_shared<qzk::FakeConn>(store));
      });
  sqldb::stored_creds::SetSourceForTest(
      {[] { return false; },
       [](std::string_view) -> platform::Result<std::string> { return std::string("benchpw"); }});
  const std::string C = "/kandorwell/qel/config/";
  store->Put(C + "dburi", "127.0.0.1:" + port);
  store->Put(C + "dbuser", "bench");
  store->Put(C + "dbsecure", "no");

  auto ours = [] {
    const auto t0 = Clock::now();
    if (platform::Err err = vxtsql::Instance().Init()) Die(err->Error());
    if (platform::Err err = mdb::Instance().Init("QELCore")) Die(err->Error());
    vxtsql::Instance().Fini();
    mdb::Instance().ShutDown();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  const std::string script_file = dir + "/schema.sql";
  std::ofstream(script_file) << Script();
  auto theirs = [&] {
    const auto t0 = Clock::now();
    Sh(client + " < " + Quote(script_file) + " > /dev/null");
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  const std::string drop = client + " -e 'DROP DATABASE IF EXISTS QELCore'";

  ours();  // warm the server's caches once
  double ours_empty = 0, ours_current = 0, client_empty = 0, client_current = 0;
  for (int i = 0; i < rounds; ++i) {
    Sh(drop);
    ours_empty += ours();
    ours_current += ours();
    Sh(drop);
    client_empty += theirs();
    client_current += theirs();
  }
  ours_empty /= rounds;
  ours_current /= rounds;
  client_empty /= rounds;
  client_current /= rounds;
  std::printf("Init on an empty server: ours %.1f ms, mariadb client script %.1f ms, ratio %.2f\n",
              ours_empty, client_empty, ours_empty / client_empty);
  std::printf("Init on a current schema: ours %.1f ms, mariadb client script %.1f ms, ratio %.2f\n",
              ours_current, client_current, ours_current / client_current);

  qzk::Reset();
  qzk::SetConnectorForTest(nullptr);
  sqldb::stored_creds::SetSourceForTest({});
  Sh("bash " + fixture + " stop " + std::to_string(pid));
  std::filesystem::remove_all(dir);
  return 0;
}
