#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zktest {

// The test server and the host tree the service reads its settings from.
struct Env {
  std::string source;  // repository root
  std::string tmp;     // everything below lives here
  std::string pki;     // tests/fixtures/pki.sh layout
  std::string root;    // QEL_HOST_ROOT
  std::string zkdir;
  int port = 0;
  int pid = 0;
  std::string uri() const { return "127.0.0.1:" + std::to_string(port); }
};
Env& TheEnv();

// Runs a command line, returns its standard output; fails the test on a non-zero exit.
std::string Sh(const std::string& command);
std::string Quote(const std::string& s);

void StartServer(int port = 0);
void StopServer();

// The whole of a test program's main: makes the temporary tree (named after tag), the PKI and
// the host tree, starts the server, runs every test, stops the server and removes the tree when
// all passed.
int RunTestsWithServer(int argc, char** argv, const std::string& tag);

// kazoo, authenticated with the test digest credential.
nlohmann::json Kz(const std::vector<std::string>& args);

inline constexpr char kUser[] = "qeluser";
inline constexpr char kPassword[] = "Zk4test7";

// Writes a file below the host root (creating directories).
void PutHostFile(const std::string& path, const std::string& content);
void RemoveHostFile(const std::string& path);
// Restores the certificates, settings and credential files of a fresh host tree.
void ResetHostTree();

}  // namespace zktest
