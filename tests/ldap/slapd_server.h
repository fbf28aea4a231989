#pragma once

#include <string>
#include <vector>

#include "tests/fixtures/shell.h"

// The test directory of tests/fixtures/slapd.sh for GoogleTest programs: a temporary tree with
// a PKI, a slapd over ldaps on a free loopback port, and the LDAP command-line tools (as an
// independent client) pointed at it.
namespace slapdtest {

// The fixture's accounts (see tests/fixtures/slapd.sh).
inline constexpr char kSuffix[] = "dc=example,dc=org";
inline constexpr char kRootDN[] = "cn=root,dc=example,dc=org";
inline constexpr char kRootPassword[] = "Root4test";
inline constexpr char kAdminDN[] = "uid=qeladmin,ou=people,dc=example,dc=org";
inline constexpr char kAdminPassword[] = "Admin4test";
inline constexpr char kNoUidDN[] = "uid=nouid,ou=people,dc=example,dc=org";
inline constexpr char kNoUidPassword[] = "Nouid4test";
inline constexpr char kReaderDN[] = "uid=reader,ou=people,dc=example,dc=org";
inline constexpr char kReaderPassword[] = "Reader4test";

struct Server {
  std::string dir;  // the server's config and data
  int port = 0;
  int pid = 0;
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

// The temporary tree of the test program: made by Setup, removed by Teardown.
struct Tree {
  std::string source;  // repository root
  std::string tmp;
  std::string pki;  // tests/fixtures/pki.sh layout: ca.crt, server.crt/.key, client.crt/.key
};
const Tree& TheTree();
// Makes the temporary tree (named after tag) and its PKI.
void Setup(const std::string& tag);
// Stops every server still running and removes the tree.
void Teardown();

// Starts a server with its data in tmp/<name> (kept across a restart with the same name and
// port). tls_priority: the server's GnuTLS priority string, or "" for its default.
Server Start(const std::string& name, int port = 0, const std::string& tls_priority = "");
void Stop(Server& server);

using qeltest::Quote;
using qeltest::Sh;

// tests/fixtures/ldap_case_proxy.py in front of a server: a directory that returns
// "uidNumber" spelled "uidnumber".
struct Proxy {
  int port = 0;
  int pid = 0;
  int input = -1;  // the proxy's standard input; closing it stops the proxy
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};
Proxy StartCaseProxy(const Server& upstream);
// tests/fixtures/ldap_stall.py: a directory that completes the TLS handshake and then answers
// nothing (mode "silent") or only binds, with success (mode "bind").
Proxy StartStall(const std::string& mode);
// Stops a proxy or a stall.
void StopProxy(Proxy& proxy);

// ldapsearch with a base-object scope as the root DN; the LDIF it prints (-LLL, unwrapped).
std::string Search(const Server& server, const std::string& base,
                   const std::vector<std::string>& attributes);
// ldapmodify as the root DN with the given LDIF.
void Modify(const Server& server, const std::string& ldif);

}  // namespace slapdtest
