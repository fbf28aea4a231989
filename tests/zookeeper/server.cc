/*
 * Runs a ZooKeeper server for test programs by calling a shell script, and reads its nodes back
 * through Python clients. One Env object, reached through TheEnv, holds the paths, port and
 * process id that the other functions share. RunTestsWithServer fills it in, then makes the
 * certificates, the host tree and the server in that order, since each step uses the one before.
 * StoreTest puts the host tree and the connection settings back around each test, while the
 * server's nodes carry over from one test to the next.
 */
#include "tests/zookeeper/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shared/platform/os/env.h"
#include "shared/qzk/qzk.h"
#include "shared/qzk/testing.h"
#include "tests/fixtures/files.h"
#include "tests/fixtures/hex.h"
#include "tests/fixtures/openssl_at_exit.h"
#include "tests/fixtures/test_exit.h"

namespace zktest {
namespace {

std::string Script() { return Quote(qeltest::SourceDir() + "/tests/fixtures/zookeeper.sh"); }

// Runs a Python client with the server's address, PKI directory and credential ahead of the
// command's own arguments. Output that is not JSON gives a discarded value instead of an
// exception.
nlohmann::json Kazoo(const std::string& script, const std::vector<std::string>& args) {
  const Env& e = TheEnv();
  std::string cmd = "/usr/bin/python3 " + Quote(e.source + script);
  for (const std::string& a : {e.uri(), e.pki, std::string(kUser), std::string(kPassword)})
    cmd += " " + Quote(a);
  for (const auto& a : args) cmd += " " + Quote(a);
  return nlohmann::json::parse(Sh(cmd), nullptr, false);
}

}  // namespace

bool Start(Server& server, int port) {
  std::string cmd = "ZK_OWNER_PID=" + std::to_string(::getpid()) + " bash " + Script() + " start " +
                    Quote(server.dir) + " " + Quote(server.pki);
  if (port) cmd += " " + std::to_string(port);
  std::string out;
  // Cleared first, so a failed start leaves no old process id for Stop to act on. A caller that
  // wants the same port again must save it beforehand.
  server.port = server.pid = 0;
  if (qeltest::Run(cmd, &out) != 0) return false;
  // The script's output begins with the port and then the process id; if either is missing it
  // stays 0 and the start counts as failed.
  std::istringstream(out) >> server.port >> server.pid;
  return server.port > 0 && server.pid > 0;
}

void Stop(Server& server) {
  if (server.pid > 0) qeltest::Run("bash " + Script() + " stop " + std::to_string(server.pid));
  // Makes a second Stop do nothing. The port is kept, so uri() still names the old address.
  server.pid = 0;
}

Env& TheEnv() {
  static Env env;
  return env;
}

void StartServer(int port) { EXPECT_TRUE(Start(TheEnv(), port)) << "zookeeper did not start"; }

void StopServer() { Stop(TheEnv()); }

nlohmann::json Kz(const std::vector<std::string>& args) {
  return Kazoo("/tests/zookeeper/kz.py", args);
}

nlohmann::json KzRecords(const std::vector<std::string>& args) {
  return Kazoo("/tests/records/kz_records.py", args);
}

std::string Bytes(const std::string& path) {
  auto node = KzRecords({"dump", path})[path];
  return node.contains("missing") ? "<missing>" : qeltest::Unhex(node["hex"].get<std::string>());
}

void StoreTest::SetUp() {
  ResetHostTree();
  EXPECT_EQ(platform::SetEnv("ZK_URI", TheEnv().uri()), nullptr);
  // Replaces the wait between connection attempts with nothing, so tests of failing connections
  // finish quickly; TearDown takes the replacement out again.
  qzk::SetPauseForTest([](std::chrono::milliseconds) {});
}

void StoreTest::TearDown() {
  qzk::Reset();
  qzk::SetPauseForTest(nullptr);
  ResetHostTree();
}

void PutHostFile(const std::string& path, const std::string& content) {
  // Joined as strings because path starts with a slash: the path operator "/" would drop the root
  // and write to the real /etc.
  std::filesystem::path p = TheEnv().root + path;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

void RemoveHostFile(const std::string& path) { std::filesystem::remove(TheEnv().root + path); }

// Rewrites four files and removes tls.config. Other files that a test adds below the root stay, so
// such a test has to remove them itself.
void ResetHostTree() {
  Env& e = TheEnv();
  PutHostFile("/etc/opt/velmor/qel/certs/servercert.pem", qeltest::ReadFile(e.pki + "/server.crt"));
  PutHostFile("/etc/opt/velmor/qel/certs/serverkey.pem", qeltest::ReadFile(e.pki + "/server.key"));
  PutHostFile("/etc/opt/velmor/qel/certs/rootCAs/SSCert.pem", qeltest::ReadFile(e.pki + "/ca.crt"));
  PutHostFile("/etc/opt/velmor/qel/zkdigest.config",
              std::string("user=") + kUser + "\npassword=" + kPassword + "\n");
  RemoveHostFile("/etc/opt/velmor/qel/tls.config");
}

int RunTestsWithServer(int argc, char** argv, const std::string& tag) {
  // The store's connections may still run on their threads when the program ends.
  testexit::KeepOpenSslAtExit();
  ::testing::InitGoogleTest(&argc, argv);
  Env& e = TheEnv();
  e.source = qeltest::SourceDir();
  std::string tmpl = "/tmp/qel-" + tag + "-XXXXXX";
  e.tmp = ::mkdtemp(tmpl.data());
  e.pki = e.tmp + "/pki";
  e.root = e.tmp + "/root";
  e.dir = e.tmp + "/zk";
  // The host root is read once, at first use: set it before anything runs.
  ::setenv("QEL_HOST_ROOT", e.root.c_str(), 1);
  // Sessions outlive a server restart however slow the machine (the client asks for one
  // second, which the server raises to its minimum); sessions end by being closed instead.
  ::setenv("ZK_SESSION_TIMEOUT_MS", "60000", 1);
  // The certificates must exist before ResetHostTree copies them and before the server is started
  // with the same directory.
  Sh("bash " + Quote(e.source + "/tests/fixtures/pki.sh") + " " + Quote(e.pki));
  ResetHostTree();
  StartServer();
  int rc = RUN_ALL_TESTS();
  qzk::Reset();
  StopServer();
  if (rc != 0) {
    // The scratch tree goes in any case; what the server said stays in the test's output.
    std::ifstream log(e.dir + "/zk.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    std::fprintf(stderr, "--- last lines of the ZooKeeper log:\n");
    // Prints at most the last 30 lines: with 100 lines it starts at index 70, with 12 at index 0.
    for (std::size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i)
      std::fprintf(stderr, "%s\n", lines[i].c_str());
  }
  std::filesystem::remove_all(e.tmp);
  return testexit::Status(rc);
}

}  // namespace zktest
