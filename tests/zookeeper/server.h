#pragma once

// The TLS ZooKeeper of the tests (tests/fixtures/zookeeper.sh) for C++ programs, and kazoo as
// the independent client that reads back what the code under test wrote.
//
//   zktest::Server zk{.dir = tmp + "/zk", .pki = pki};   // a program that runs its own tree
//   ASSERT_TRUE(zktest::Start(zk));  ...  zktest::Stop(zk);
//
//   int main(int argc, char** argv) {                    // or: one server for the program,
//     return zktest::RunTestsWithServer(argc, argv, "records");   // with a host tree (TheEnv)
//   }

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/fixtures/shell.h"

namespace zktest {

using qeltest::Quote;
using qeltest::Sh;

// One server: TLS only on 127.0.0.1, client certificate required.
struct Server {
  std::string dir;  // its configuration and data, kept across a restart
  std::string pki;  // certificates, tests/fixtures/pki.sh layout
  int port = 0;
  int pid = 0;
  std::string uri() const { return "127.0.0.1:" + std::to_string(port); }
};
// Starts the server on port, or on a free one when 0; it stops by itself once this program has
// ended. False, with the end of its log on standard error, when it did not come up.
bool Start(Server& server, int port = 0);
// Stops it and waits until it is gone; does nothing when it is not running.
void Stop(Server& server);

// The server of RunTestsWithServer and the host tree the service reads its settings from.
struct Env : Server {
  std::string source;  // repository root
  std::string tmp;     // everything below lives here
  std::string root;    // QEL_HOST_ROOT
};
Env& TheEnv();

// Start and Stop on TheEnv(); a failed start fails the test.
void StartServer(int port = 0);
void StopServer();

// The whole of a test program's main: makes the temporary tree (named after tag), the PKI and
// the host tree, starts the server, runs every test, stops the server and removes the tree.
int RunTestsWithServer(int argc, char** argv, const std::string& tag);

// The test digest credential, in the host tree and in the nodes the tests create.
inline constexpr char kUser[] = "qeluser";
inline constexpr char kPassword[] = "Zk4test7";

// kazoo on TheEnv()'s server with the test digest credential: tests/zookeeper/kz.py (node data
// as text), and KzRecords, tests/records/kz_records.py (node data as hex, several nodes in one
// session). The command's JSON output.
nlohmann::json Kz(const std::vector<std::string>& args);
nlohmann::json KzRecords(const std::vector<std::string>& args);
// A node's bytes as kazoo reads them, or "<missing>".
std::string Bytes(const std::string& path);

// A test against TheEnv()'s server: a fresh host tree, "ZK_URI" naming the server and no pause
// between failed connection attempts; afterwards the shared connection is closed and the host
// tree fresh again.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// Writes a file below the host root (creating directories).
void PutHostFile(const std::string& path, const std::string& content);
void RemoveHostFile(const std::string& path);
// Restores the certificates, settings and credential files of a fresh host tree.
void ResetHostTree();

}  // namespace zktest
