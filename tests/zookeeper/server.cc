#include "tests/zookeeper/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shared/platform/env.h"
#include "shared/qzk/qzk.h"
#include "tests/fixtures/test_exit.h"

namespace zktest {

Env& TheEnv() {
  static Env env;
  return env;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string Sh(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen failed: " << command;
    return "";
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (rc != 0) ADD_FAILURE() << "command failed (" << rc << "): " << command << "\n" << out;
  return out;
}

void StartServer(int port) {
  Env& e = TheEnv();
  std::string cmd = "bash " + Quote(e.source + "/tests/fixtures/zookeeper.sh") + " start " +
                    Quote(e.zkdir) + " " + Quote(e.pki);
  if (port) cmd += " " + std::to_string(port);
  std::istringstream out(Sh(cmd));
  out >> e.port >> e.pid;
  ASSERT_GT(e.port, 0);
}

void StopServer() {
  Env& e = TheEnv();
  if (e.pid > 0)
    Sh("bash " + Quote(e.source + "/tests/fixtures/zookeeper.sh") + " stop " +
       std::to_string(e.pid));
  e.pid = 0;
}

nlohmann::json Kz(const std::vector<std::string>& args) {
  Env& e = TheEnv();
  std::string cmd = "/usr/bin/python3 " + Quote(e.source + "/tests/zookeeper/kz.py") + " " +
                    Quote(e.uri()) + " " + Quote(e.pki) + " " + Quote(kUser) + " " +
                    Quote(kPassword);
  for (const auto& a : args) cmd += " " + Quote(a);
  std::string out = Sh(cmd);
  return nlohmann::json::parse(out, nullptr, false);
}

void PutHostFile(const std::string& path, const std::string& content) {
  std::filesystem::path p = TheEnv().root + path;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

void RemoveHostFile(const std::string& path) { std::filesystem::remove(TheEnv().root + path); }

void ResetHostTree() {
  Env& e = TheEnv();
  auto read = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  PutHostFile("/etc/opt/velmor/qel/certs/servercert.pem", read(e.pki + "/server.crt"));
  PutHostFile("/etc/opt/velmor/qel/certs/serverkey.pem", read(e.pki + "/server.key"));
  PutHostFile("/etc/opt/velmor/qel/certs/rootCAs/SSCert.pem", read(e.pki + "/ca.crt"));
  PutHostFile("/etc/opt/velmor/qel/zkdigest.config",
              std::string("user=") + kUser + "\npassword=" + kPassword + "\n");
  RemoveHostFile("/etc/opt/velmor/qel/tls.config");
}

int RunTestsWithServer(int argc, char** argv, const std::string& tag) {
  ::testing::InitGoogleTest(&argc, argv);
  Env& e = TheEnv();
  const char* src = std::getenv("QEL_SOURCE_DIR");
  e.source = src ? src : QEL_SOURCE_DIR_FALLBACK;
  std::string tmpl = "/tmp/qel-" + tag + "-XXXXXX";
  e.tmp = ::mkdtemp(tmpl.data());
  e.pki = e.tmp + "/pki";
  e.root = e.tmp + "/root";
  e.zkdir = e.tmp + "/zk";
  // The host root is read once, at first use: set it before anything runs.
  ::setenv("QEL_HOST_ROOT", e.root.c_str(), 1);
  // The server stops by itself should this program die.
  ::setenv("ZK_OWNER_PID", std::to_string(::getpid()).c_str(), 1);
  // Sessions outlive a server restart however slow the machine (the client asks for one
  // second, which the server raises to its minimum); sessions end by being closed instead.
  ::setenv("ZK_SESSION_TIMEOUT_MS", "60000", 1);
  Sh("bash " + Quote(e.source + "/tests/fixtures/pki.sh") + " " + Quote(e.pki));
  ResetHostTree();
  StartServer();
  int rc = RUN_ALL_TESTS();
  qzk::Reset();
  StopServer();
  if (rc != 0) {
    // The scratch tree goes in any case; what the server said stays in the test's output.
    std::ifstream log(e.zkdir + "/zk.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    std::fprintf(stderr, "--- last lines of the ZooKeeper log:\n");
    for (std::size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i)
      std::fprintf(stderr, "%s\n", lines[i].c_str());
  }
  std::filesystem::remove_all(e.tmp);
  return testexit::Status(rc);
}

}  // namespace zktest
