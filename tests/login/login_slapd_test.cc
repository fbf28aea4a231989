// The directory login against slapd: the bind, the entry read, the administrator connection.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "config/common/login.h"
#include "config/common/testing.h"
#include "shared/platform/os/env.h"
#include "shared/qjwt/keystore.h"
#include "shared/qjwt/test_keys.h"
#include "shared/qldap/conn.h"
#include "tests/fixtures/silent_port.h"
#include "tests/fixtures/slapd_fixture.h"
#include "tests/fixtures/test_exit.h"

namespace {

using namespace std::chrono_literals;
using slapdtest::TheTree;

// One server shared by all tests, started by main before they run. The connection counts below
// therefore rely on each test letting go of its connections.
slapdtest::Server& Slapd() {
  static slapdtest::Server s;
  return s;
}

std::string Ca() { return TheTree().pki + "/ca.crt"; }

// Established connections to the server from this machine.
int OpenConnections(const slapdtest::Server& s) {
  // Both ends of a connection are on this machine. Filtering on the destination port matches just
  // the client's socket, so one connection counts as 1, not 2.
  std::istringstream out(
      slapdtest::Sh("ss -Htn state established dst 127.0.0.1:" + std::to_string(s.port)));
  int n = 0;
  for (std::string line; std::getline(out, line);) n += !line.empty();
  return n;
}

// A token that fails validation fails the test, but still yields empty claims, so the caller's
// comparisons never read an absent value.
qjwt::Claims Claims(const std::string& token) {
  qjwt::ValidatedToken v = qjwt::ValidateToken(qjwt::KeyStoreCertificate, token);
  EXPECT_EQ(v.err, nullptr);
  return v.claims.value_or(qjwt::Claims{});
}

class Directory : public ::testing::Test {
 protected:
  // The dialer and the administrator connection outlive a test body. A dialer left installed would
  // refer to locals that are gone, and a connection left open would upset the next test's count.
  void TearDown() override {
    qldap::SetDialer(nullptr);
    common::ResetAdminConnForTest();
  }
};

// The same account logs in directly and through the proxy. The uid comes out empty for "uidNumber"
// and as 1001 for "uidnumber", which pins the lookup to the lower-case spelling.
TEST_F(Directory, LoginReadsTheEntryAndIssuesTokens) {
  slapdtest::Proxy proxy = slapdtest::StartCaseProxy(Slapd());
  const struct {
    std::string name;
    std::string address;
    std::string dn, password;
    std::string want_uid;
  } cases[] = {
      {"slapd spells the attribute uidNumber", Slapd().Address(), slapdtest::kAdminDN,
       slapdtest::kAdminPassword, ""},
      {"a directory that spells it uidnumber", proxy.Address(), slapdtest::kAdminDN,
       slapdtest::kAdminPassword, "1001"},
      {"an entry without it", proxy.Address(), slapdtest::kNoUidDN, slapdtest::kNoUidPassword, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = common::ValidateLDAPCred(c.address, c.dn, c.password, Ca());
    ASSERT_TRUE(conn) << conn.error()->Error();
    // Takes no connection: it reads through the one the login above has just put in the slot, so
    // the order matters.
    auto info = common::GetUserInfo(c.dn);
    ASSERT_TRUE(info) << info.error()->Error();
    EXPECT_EQ(info->uid, c.want_uid);
    qjwt::Claims auth = Claims(info->auth_token);
    EXPECT_EQ(auth["uid"], c.want_uid);
    EXPECT_EQ(auth["sub"], c.dn);
    // Both tokens of one login carry the same jti.
    EXPECT_EQ(auth["jti"], Claims(info->ref_token)["jti"]);
  }
  slapdtest::StopProxy(proxy);
}

// Follows the ownership of the slot's connection by counting sockets at the server's port. Each
// login must replace the previous connection, and a failed one must change nothing.
TEST_F(Directory, ASecondLoginClosesTheFirstConnection) {
  ASSERT_EQ(OpenConnections(Slapd()), 0);
  auto first = common::ValidateLDAPCred(Slapd().Address(), slapdtest::kAdminDN,
                                        slapdtest::kAdminPassword, Ca());
  ASSERT_TRUE(first);
  // Watches the first connection without keeping it alive. Once the test's own reference is
  // dropped, the slot is what holds it open, so the count of 1 shows that the slot owns it.
  std::weak_ptr<qldap::Conn> weak = *first;
  first->reset();
  EXPECT_EQ(OpenConnections(Slapd()), 1);
  auto second = common::ValidateLDAPCred(Slapd().Address(), slapdtest::kReaderDN,
                                         slapdtest::kReaderPassword, Ca());
  ASSERT_TRUE(second);
  // Replacing the slot's connection released the last reference to the first one, which closed it.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(common::AdminConn(), *second);
  EXPECT_EQ(OpenConnections(Slapd()), 1);
  // The slot's connection is the second login's: it reads as that account.
  auto info = common::GetUserInfo(slapdtest::kReaderDN);
  ASSERT_TRUE(info);
  EXPECT_EQ(Claims(info->auth_token)["sub"], slapdtest::kReaderDN);
  // A refused bind leaves no connection behind and the slot as it was.
  EXPECT_FALSE(common::ValidateLDAPCred(Slapd().Address(), slapdtest::kAdminDN, "wrong", Ca()));
  EXPECT_EQ(OpenConnections(Slapd()), 1);
  EXPECT_EQ(common::AdminConn(), *second);
  // The test and the slot share this connection; both must let go before the socket closes and the
  // count returns to 0.
  second->reset();
  common::ResetAdminConnForTest();
  EXPECT_EQ(OpenConnections(Slapd()), 0);
}

TEST_F(Directory, FailedLoginsGiveTheStepsError) {
  qeltest::SilentPort silent;
  std::vector<std::chrono::milliseconds> asked;
  // The real client with a short time-out in place of the 60 s the login asks for.
  qldap::SetDialer([&](std::string_view address, const qldap::DialOptions& options) {
    // Noted before the override, so the check after the loop sees the time-out the login asked
    // for, not the 300 ms in use.
    asked.push_back(options.timeout);
    qldap::DialOptions o = options;
    o.timeout = 300ms;
    return qldap::DialReal(address, o);
  });
  // Each case breaks one step: the bind, the address, the certificate check or the handshake. The
  // wanted text is only a prefix, so the x509 case leaves the reason after "x509: " open.
  const struct {
    std::string name;
    std::string address, password, ca;
    std::string want;
  } cases[] = {
      {"wrong password", Slapd().Address(), "wrong", Ca(),
       R"(LDAP Result Code 49 "Invalid credentials")"},
      {"no port", "127.0.0.1", slapdtest::kAdminPassword, Ca(),
       R"(LDAP Result Code 200 "Network Error": dial tcp: address 127.0.0.1: missing port in address)"},
      {"a CA that did not issue the server's certificate", Slapd().Address(),
       slapdtest::kAdminPassword, TheTree().pki + "/client.crt",
       R"(LDAP Result Code 200 "Network Error": tls: failed to verify certificate: x509: )"},
      {"a server that never finishes TLS", silent.Address(), slapdtest::kAdminPassword, Ca(),
       R"(LDAP Result Code 200 "Network Error": tls: handshake: i/o timeout)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = common::ValidateLDAPCred(c.address, slapdtest::kAdminDN, c.password, c.ca);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error()->Error().starts_with(c.want)) << got.error()->Error();
  }
  for (auto t : asked) EXPECT_EQ(t, 60s);
  // None of the failures may leave a connection in the slot, which was empty when the test began.
  EXPECT_EQ(common::AdminConn(), nullptr);
}

}  // namespace

// The order matters: Setup makes the tree that the host root and key files go into, and the keys
// must be loaded before a login can issue tokens. Teardown runs whether or not the tests did, and
// stops slapd through the recorded pid.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  slapdtest::Setup("login");
  // The host root and the token keys live in the test's tree.
  ::setenv("QEL_HOST_ROOT", (TheTree().tmp + "/root").c_str(), 1);
  ::unsetenv("ZK_URI");
  auto key = qjwt::testing::NewRsaKey();
  qjwt::testing::WriteText(TheTree().tmp + "/cert.pem",
                           qjwt::testing::SelfSignedCertPem(key.get()));
  qjwt::testing::WriteText(TheTree().tmp + "/key.pem", qjwt::testing::TraditionalKeyPem(key.get()));
  // Stays 1 when the key pair cannot be loaded, so a run that skipped the tests does not count as
  // a pass.
  int rc = 1;
  if (qjwt::InitializeByKeyPair(qjwt::KeyStoreCertificate, TheTree().tmp + "/cert.pem",
                                TheTree().tmp + "/key.pem") == nullptr) {
    Slapd() = slapdtest::Start("slapd");
    rc = RUN_ALL_TESTS();
  }
  slapdtest::Teardown();
  return testexit::Status(rc);
}
