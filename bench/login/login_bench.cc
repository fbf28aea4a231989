// A directory login (connection, bind, search of the entry, two signed tokens) through our
// operations against ldapsearch doing the same bind and search, on one local slapd over ldaps.
// Run: build/bench/login/login_bench [logins]

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "config/common/login.h"
#include "config/common/testing.h"
#include "shared/qjwt/keystore.h"
#include "shared/qjwt/test_keys.h"
#include "shared/qlog/qlog.h"
#include "tests/fixtures/shell.h"

namespace {

using qeltest::Quote;
using qeltest::ShOrExit;

// Mean time per operation in microseconds: 3 s over 300 logins is 10000.
double Micros(std::chrono::steady_clock::duration d, int n) {
  return std::chrono::duration<double, std::micro>(d).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const int logins = argc > 1 ? std::atoi(argv[1]) : 300;
  const std::string src = qeltest::SourceDir();
  char tmpl[] = "/tmp/qel-loginbench-XXXXXX";
  const std::string tmp = ::mkdtemp(tmpl);
  const std::string pki = tmp + "/pki";
  ::setenv("QEL_HOST_ROOT", (tmp + "/root").c_str(), 1);
  ::unsetenv("ZK_URI");
  // The certificates must exist before slapd starts, because the start script is given this
  // directory and both clients check the server against its ca.crt.
  ShOrExit("bash " + Quote(src + "/tests/fixtures/pki.sh") + " " + Quote(pki));
  auto key = qjwt::testing::NewRsaKey();
  qjwt::testing::WriteText(tmp + "/cert.pem", qjwt::testing::SelfSignedCertPem(key.get()));
  qjwt::testing::WriteText(tmp + "/key.pem", qjwt::testing::TraditionalKeyPem(key.get()));
  qlog::QlogInit(qlog::LogConfig{-1, "error", "bench", {}});
  // Failures from here on set status instead of returning, so the later steps are skipped but the
  // server is still stopped and the directory removed.
  int status = 0;
  if (qjwt::InitializeByKeyPair(qjwt::KeyStoreCertificate, tmp + "/cert.pem", tmp + "/key.pem")) {
    std::cerr << "token keys failed\n";
    status = 1;
  }
  std::istringstream started(ShOrExit("SLAPD_OWNER_PID=" + std::to_string(::getpid()) + " bash " +
                                      Quote(src + "/tests/fixtures/slapd.sh") + " start " +
                                      Quote(tmp + "/slapd") + " " + Quote(pki)));
  int port = 0, pid = 0;
  // The start script prints the port first and the process id second; the port goes into the
  // address, the id is kept for the stop command.
  started >> port >> pid;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string dn = "uid=qeladmin,ou=people,dc=example,dc=org", pw = "Admin4test";

  // Twenty untimed logins first, so that one-time setup stays out of the average. The search is
  // tried only when the bind succeeded, and the first failure ends the loop through status.
  for (int i = 0; status == 0 && i < 20; ++i) {
    if (!common::ValidateLDAPCred(host, dn, pw, pki + "/ca.crt") || !common::GetUserInfo(dn))
      status = 1;
  }
  if (status == 0) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < logins; ++i) {
      if (!common::ValidateLDAPCred(host, dn, pw, pki + "/ca.crt") || !common::GetUserInfo(dn)) {
        std::cerr << "login failed\n";
        status = 1;
        break;
      }
    }
    const double ours = Micros(std::chrono::steady_clock::now() - start, logins);

    // Starting a process per run is slow, so the tools get a third of the logins but no fewer than
    // 20: 300 logins give 100 runs, 30 give 20.
    const int runs = logins / 3 > 20 ? logins / 3 : 20;
    // REQCERT=demand makes the tool verify the server's certificate against the same CA that our
    // login is given, and a base search reads just the user's own entry. Every value with free
    // text is quoted for the shell.
    const std::string cmd = "LDAPTLS_CACERT=" + Quote(pki + "/ca.crt") +
                            " LDAPTLS_REQCERT=demand ldapsearch -LLL -x -H ldaps://" + host +
                            " -D " + Quote(dn) + " -w " + Quote(pw) + " -s base -b " + Quote(dn) +
                            " '(objectclass=*)' GUID cn uidnumber securityEquals >/dev/null";
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) ShOrExit(cmd);
    const double tool = Micros(std::chrono::steady_clock::now() - start, runs);
    // This binds without searching, so its distance from the ldapsearch time shows roughly what
    // the search adds.
    const std::string whoami = "LDAPTLS_CACERT=" + Quote(pki + "/ca.crt") +
                               " LDAPTLS_REQCERT=demand ldapwhoami -x -H ldaps://" + host + " -D " +
                               Quote(dn) + " -w " + Quote(pw) + " >/dev/null";
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) ShOrExit(whoami);
    const double bind_only = Micros(std::chrono::steady_clock::now() - start, runs);

    std::printf("login (dial, TLS, bind, search, two tokens), us:   %.0f\n", ours);
    std::printf("ldapsearch (process, TLS, bind, search), us:        %.0f\n", tool);
    std::printf("ldapwhoami (process, TLS, bind), us:                %.0f\n", bind_only);
    // Above 1 means our login is the quicker one: 20000 us against 10000 us prints 2.00. The
    // tools' times include starting a process, which ours does not pay.
    std::printf("ratio ldapsearch/ours: %.2f\n", tool / ours);
    std::printf("ratio ldapwhoami/ours: %.2f\n", bind_only / ours);
  }
  // The client side is reset while the server still runs, then slapd is stopped, and only then
  // does the directory it was started in go away.
  common::ResetAdminConnForTest();
  ShOrExit("bash " + Quote(src + "/tests/fixtures/slapd.sh") + " stop " + std::to_string(pid));
  std::filesystem::remove_all(tmp);
  return status;
}
