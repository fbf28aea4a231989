/*
 * Drives the fixture scripts and LDAP command-line tools for the test programs. Setup comes first:
 * it fills the single tree whose paths the other calls build on. Start records each slapd's pid so
 * that Teardown can stop what is left, while the caller must pass each proxy to StopProxy itself.
 * Search and Modify reach a server only through its address, as separate client processes.
 */
#include "tests/ldap/slapd_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

namespace slapdtest {
namespace {

Tree& MutableTree() {
  static Tree tree;
  return tree;
}

std::set<int>& Running() {
  static std::set<int> pids;
  return pids;
}

std::string Fixture() { return Quote(TheTree().source + "/tests/fixtures/slapd.sh"); }

// Put directly in front of a tool's name, hence the trailing space. "demand" makes the tool refuse
// a server whose certificate the test CA does not vouch for.
std::string ToolEnv() {
  return "LDAPTLS_CACERT=" + Quote(TheTree().pki + "/ca.crt") + " LDAPTLS_REQCERT=demand ";
}

}  // namespace

const Tree& TheTree() { return MutableTree(); }

void Setup(const std::string& tag) {
  Tree& t = MutableTree();
  t.source = qeltest::SourceDir();
  std::string tmpl = "/tmp/qel-" + tag + "-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable buffer rather than a constant.
  t.tmp = ::mkdtemp(tmpl.data());
  t.pki = t.tmp + "/pki";
  Sh("bash " + Quote(t.source + "/tests/fixtures/pki.sh") + " " + Quote(t.pki));
}

void Teardown() {
  // Walks a copy, because Stop erases from the set. Stop needs only the pid.
  for (int pid : std::set<int>(Running())) {
    Server s;
    s.pid = pid;
    Stop(s);
  }
  if (!TheTree().tmp.empty()) std::filesystem::remove_all(TheTree().tmp);
}

Server Start(const std::string& name, int port, const std::string& tls_priority) {
  Server s;
  s.dir = TheTree().tmp + "/" + name;
  std::string cmd = "SLAPD_OWNER_PID=" + std::to_string(::getpid()) + " ";
  if (!tls_priority.empty()) cmd += "SLAPD_TLS_PRIORITY=" + Quote(tls_priority) + " ";
  cmd += "bash " + Fixture() + " start " + Quote(s.dir) + " " + Quote(TheTree().pki);
  if (port) cmd += " " + std::to_string(port);
  std::istringstream out(Sh(cmd));
  // The script prints the port, then the pid. Output without numbers leaves both at 0, which fails
  // the check below and registers nothing.
  out >> s.port >> s.pid;
  EXPECT_GT(s.port, 0);
  if (s.pid > 0) Running().insert(s.pid);
  return s;
}

void Stop(Server& server) {
  if (server.pid <= 0) return;
  Sh("bash " + Fixture() + " stop " + std::to_string(server.pid));
  Running().erase(server.pid);
  server.pid = 0;
}

namespace {

// Starts one of the fixture's directory scripts with the PKI and arg behind it, and waits for
// the port it prints once it listens.
Proxy StartScript(const std::string& name, const std::string& arg) {
  Proxy p;
  int in[2], out[2];
  // The child's copies on 0 and 1 lose the close-on-exec flag and survive exec, while the
  // originals close. Otherwise the script would hold its own input's write end and never see it
  // close.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return p;
  }
  const std::string script = TheTree().source + "/tests/fixtures/" + name;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl("/usr/bin/python3", "python3", script.c_str(), TheTree().pki.c_str(), arg.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  p.pid = pid;
  p.input = in[1];
  // Blocks until a full line or end of file. If exec fails, the child's exit closes the last write
  // end, the line stays empty and the port becomes 0.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  p.port = std::atoi(line.c_str());
  EXPECT_GT(p.port, 0) << name << " did not start";
  return p;
}

}  // namespace

Proxy StartCaseProxy(const Server& upstream) {
  return StartScript("ldap_case_proxy.py", std::to_string(upstream.port));
}

Proxy StartStall(const std::string& mode) { return StartScript("ldap_stall.py", mode); }

void StopProxy(Proxy& proxy) {
  if (proxy.pid <= 0) return;
  ::close(proxy.input);
  ::kill(proxy.pid, SIGTERM);
  ::waitpid(proxy.pid, nullptr, 0);
  // Keeps a second call from closing the descriptor again or signalling a reused pid.
  proxy.pid = 0;
}

std::string Search(const Server& server, const std::string& base,
                   const std::vector<std::string>& attributes) {
  std::string cmd = ToolEnv() + "ldapsearch -LLL -o ldif-wrap=no -x -H ldaps://" +
                    server.Address() + " -D " + Quote(kRootDN) + " -w " + Quote(kRootPassword) +
                    " -s base -b " + Quote(base) + " '(objectclass=*)'";
  for (const auto& a : attributes) cmd += " " + Quote(a);
  return Sh(cmd);
}

void Modify(const Server& server, const std::string& ldif) {
  // '%s' passes the LDIF through literally, percent signs and backslashes included.
  Sh("printf '%s' " + Quote(ldif) + " | " + ToolEnv() + "ldapmodify -x -H ldaps://" +
     server.Address() + " -D " + Quote(kRootDN) + " -w " + Quote(kRootPassword) + " >/dev/null");
}

}  // namespace slapdtest
