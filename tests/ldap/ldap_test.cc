// The directory client against a real slapd over ldaps, read back with the LDAP tools.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "shared/platform/os/caller.h"
#include "shared/qldap/conn.h"
#include "tests/fixtures/files.h"
#include "tests/fixtures/silent_port.h"
#include "tests/fixtures/slapd_fixture.h"
#include "tests/fixtures/test_exit.h"

namespace {

using namespace std::chrono_literals;
using slapdtest::Sh;
using slapdtest::TheTree;

// Without a file name the pool holds the test tree's CA, which the shared server's certificate
// chains to. The server name is the loopback address, because the dial checks the certificate
// against it. Tests that need another CA, name, time-out or version range change only that part.
qldap::DialOptions Options(const std::string& ca_file = "") {
  qldap::DialOptions o;
  o.pool = qldap::TrustPool::FromPEM(
      qeltest::ReadFile(ca_file.empty() ? TheTree().pki + "/ca.crt" : ca_file));
  o.server_name = "127.0.0.1";
  return o;
}

// The server all tests share. It is returned by reference, so that main can assign the running
// server before the tests and the last test can put a restarted one in its place.
slapdtest::Server& Slapd() {
  static slapdtest::Server s;
  return s;
}

// Returns null when the dial fails, so callers check the pointer before use. A refused bind is
// recorded as a failure, but the connection is still returned. EXPECT is used because the fatal
// assertions need a function that returns void.
std::shared_ptr<qldap::Conn> DialAdmin() {
  auto c = qldap::Dial(Slapd().Address(), Options());
  EXPECT_TRUE(c) << c.error()->Error();
  if (!c) return nullptr;
  EXPECT_EQ((*c)->Bind(slapdtest::kAdminDN, slapdtest::kAdminPassword), nullptr);
  return *c;
}

TEST(Directory, BindAndSearchReturnTheEntryAsStored) {
  auto conn = DialAdmin();
  ASSERT_TRUE(conn);
  auto got = conn->SearchBase(slapdtest::kAdminDN, "(objectclass=*)",
                              {"GUID", "cn", "uidnumber", "securityEquals"});
  ASSERT_TRUE(got) << got.error()->Error();
  ASSERT_EQ(got->size(), 1u);
  // Refers into the result, so it is valid only as long as got is.
  const qldap::Entry& e = got->at(0);
  EXPECT_EQ(e.dn, slapdtest::kAdminDN);
  // The directory answers with its own spelling of the attribute name.
  ASSERT_NE(e.Find("uidNumber"), nullptr);
  EXPECT_EQ(e.Find("uidNumber")->values, std::vector<std::string>{"1001"});
  // Find compares names by exact case: the search asked for "uidnumber", but only the directory's
  // spelling "uidNumber" finds the value.
  EXPECT_EQ(e.Find("uidnumber"), nullptr);
  ASSERT_NE(e.Find("cn"), nullptr);
  EXPECT_EQ(e.Find("cn")->values, std::vector<std::string>{"QEL Admin"});
}

TEST(Directory, RefusedRequestsCarryTheResultCode) {
  // One connection serves all the cases. It stays usable after each refusal, and since no bind on
  // it succeeds, the later cases still run as anonymous.
  auto anon = qldap::Dial(Slapd().Address(), Options());
  ASSERT_TRUE(anon);
  const std::string suffix = slapdtest::kSuffix;
  // An unknown DN gives the same code as a wrong password, and an entry hidden from anonymous
  // clients the same code as a missing one, so the answer does not reveal which of the two it was.
  const struct {
    std::string name;
    std::function<platform::Err(qldap::Conn&)> call;
    int want;
  } cases[] = {
      {"wrong password", [](qldap::Conn& c) { return c.Bind(slapdtest::kAdminDN, "wrong"); },
       qldap::kInvalidCredentials},
      {"unknown DN", [&](qldap::Conn& c) { return c.Bind("uid=nobody,ou=people," + suffix, "x"); },
       qldap::kInvalidCredentials},
      {"search of a missing entry",
       [&](qldap::Conn& c) {
         return c.SearchBase("ou=gone," + suffix, "(objectclass=*)", {}).error();
       },
       qldap::kNoSuchObject},
      {"anonymous search of a hidden entry",
       [&](qldap::Conn& c) {
         return c.SearchBase("ou=hidden," + suffix, "(objectclass=*)", {"qelhost-info"}).error();
       },
       qldap::kNoSuchObject},
      {"anonymous write",
       [&](qldap::Conn& c) {
         return c.Modify("ou=newservers," + suffix,
                         {{qldap::Modification::Op::kReplace, "qelhost-info", {"x"}}});
       },
       8 /* strongerAuthRequired */},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Err err = c.call(**anon);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(qldap::ResultCode(err), c.want) << err->Error();
    // The space after the number is part of the match: it keeps code 8 from being taken for code
    // 80.
    EXPECT_TRUE(err->Error().starts_with("LDAP Result Code " + std::to_string(c.want) + " "))
        << err->Error();
  }
  // The password of a refused bind never shows.
  platform::Err err = (*anon)->Bind(slapdtest::kAdminDN, "Secret-Pw-1");
  EXPECT_EQ(err->Error().find("Secret-Pw-1"), std::string::npos);
  // A filter that matches nothing is no error.
  auto none = (*anon)->SearchBase("ou=servers," + suffix, "(objectClass=RDXServer)", {});
  // The base entry exists here, so the answer is an empty list, whereas a missing base above gave
  // kNoSuchObject.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Directory, ModifyChangesWhatTheToolsRead) {
  using Op = qldap::Modification::Op;
  auto conn = DialAdmin();
  ASSERT_TRUE(conn);
  const std::string suffix = slapdtest::kSuffix;
  const std::string dn = "o=branch," + suffix;
  // The order of the steps matters, since each starts from what the one before left. The second
  // add fails although its value is new, because the attribute takes a single value, and the first
  // value must survive it. The second delete finds nothing left to remove.
  const struct {
    std::string name;
    std::string dn;
    qldap::Modification change;
    int want;          // 0: success
    std::string ldif;  // the attribute's lines afterwards ("" for none), on dn
  } steps[] = {
      {"add",
       dn,
       {Op::kAdd, "qelhost-info", {R"({"ConfigServers":["a:1"]})"}},
       0,
       R"(qelhost-info: {"ConfigServers":["a:1"]})"},
      {"add again (single value)",
       dn,
       {Op::kAdd, "qelhost-info", {"x"}},
       qldap::kConstraintViolation,
       R"(qelhost-info: {"ConfigServers":["a:1"]})"},
      {"replace", dn, {Op::kReplace, "qelhost-info", {"b"}}, 0, "qelhost-info: b"},
      {"delete", dn, {Op::kDelete, "qelhost-info", {}}, 0, ""},
      {"delete again", dn, {Op::kDelete, "qelhost-info", {}}, qldap::kNoSuchAttribute, ""},
      {"a context the administrator may not write",
       "ou=locked," + suffix,
       {Op::kReplace, "qelhost-info", {"c"}},
       qldap::kInsufficientAccessRights,
       ""},
      {"a missing entry",
       "ou=gone," + suffix,
       {Op::kReplace, "qelhost-info", {"c"}},
       qldap::kNoSuchObject,
       ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    platform::Err err = conn->Modify(s.dn, {s.change});
    if (s.want == 0) {
      // The streamed text is evaluated only when the expectation fails, so err is not null when it
      // is used.
      EXPECT_EQ(err, nullptr) << err->Error();
    } else {
      EXPECT_EQ(qldap::ResultCode(err), s.want) << platform::ErrorText(err);
    }
    // Reads the branch entry even when the step aimed at another one, so the last two steps also
    // show that a refused change leaves the branch without the attribute.
    std::string ldif = slapdtest::Search(Slapd(), dn, {"qelhost-info"});
    // For "replace" this is the dn line, "qelhost-info: b" and an empty line; after a delete only
    // the dn line and the empty line remain.
    EXPECT_EQ(ldif, "dn: " + dn + "\n" + (s.ldif.empty() ? "" : s.ldif + "\n") + "\n");
  }
}

TEST(Directory, FailedDialsSayWhy) {
  qeltest::SilentPort silent;
  // A second PKI from the same script: its CA is well formed but did not sign the shared server's
  // certificate.
  const std::string other_ca = TheTree().tmp + "/pki2/ca.crt";
  Sh("bash " + slapdtest::Quote(TheTree().source + "/tests/fixtures/pki.sh") + " " +
     slapdtest::Quote(TheTree().tmp + "/pki2"));
  // A port nothing listens on: bind one and close it again.
  std::string closed;
  {
    // The port is freed at the end of this block, while its address is kept in closed for the case
    // below.
    qeltest::SilentPort s;
    closed = s.Address();
  }
  // Options that differ in one field come from a lambda called on the spot. The address with a NUL
  // gives its length, 9 + 1 + 5 + 4 = 19 characters, because a string made from the bare literal
  // would end at the NUL and the case would test a plain host.
  const struct {
    std::string name;
    std::string address;
    qldap::DialOptions options;
    std::string want;  // the start of the detail
  } cases[] = {
      {"a certificate of another CA", Slapd().Address(), Options(other_ca),
       "tls: failed to verify certificate: x509: "},
      {"a CA file holding only a key", Slapd().Address(), Options(TheTree().pki + "/ca.key"),
       "tls: the trust pool holds no certificate"},
      {"another server name", Slapd().Address(),
       [] {
         auto o = Options();
         o.server_name = "directory.example";
         return o;
       }(),
       "tls: failed to verify certificate: x509: hostname mismatch"},
      {"a closed port", closed, Options(), "dial tcp " + closed + ": connect: connection refused"},
      {"no port", "127.0.0.1", Options(), "dial tcp: address 127.0.0.1: missing port in address"},
      // The resolver would dial 70000 modulo 65536, and an empty port as 0.
      {"a port past 65535", "127.0.0.1:70000", Options(),
       "dial tcp: address 127.0.0.1:70000: invalid port"},
      {"port 0", "127.0.0.1:0", Options(), "dial tcp: address 127.0.0.1:0: invalid port"},
      {"an empty port", "127.0.0.1:", Options(), "dial tcp: address 127.0.0.1:: invalid port"},
      {"a sign before the port", "127.0.0.1:+389", Options(),
       "dial tcp: address 127.0.0.1:+389: invalid port"},
      // The resolver would read the host up to the NUL.
      {"a NUL in the host", std::string("127.0.0.1\0.evil:389", 19), Options(),
       R"(dial tcp: address "127.0.0.1\x00.evil:389": control character in address)"},
      {"a line break in the host", "127.0.0.1\r\n:389", Options(),
       R"(dial tcp: address "127.0.0.1\r\n:389": control character in address)"},
      {"a server that never finishes TLS", silent.Address(),
       [] {
         auto o = Options();
         o.timeout = 200ms;
         return o;
       }(),
       "tls: handshake: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = qldap::Dial(c.address, c.options);
    ASSERT_FALSE(got);
    // Each of these failures carries the same code, so only the detail tells them apart.
    EXPECT_EQ(qldap::ResultCode(got.error()), qldap::kNetworkError);
    // The cast reaches the detail alone, without the "LDAP Result Code" prefix that Error() puts
    // in front.
    const auto* e = dynamic_cast<const qldap::LdapError*>(got.error().get());
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->Detail().starts_with(c.want)) << e->Detail();
  }
}

// Each request waits for its answer at most the dial's time-out, and one that goes unanswered
// frees its caller with the operation named and ends the connection.
TEST(Directory, UnansweredRequestsEndAtTheTimeOut) {
  // Both proxies let the TLS handshake finish, so the dials succeed. The first then answers no
  // request, while the second still answers a bind and goes quiet after it.
  slapdtest::Proxy silent = slapdtest::StartStall("silent");
  slapdtest::Proxy binds = slapdtest::StartStall("bind");
  auto options = Options();
  // The limit also covers the dial itself, so the handshake through the proxy has to finish within
  // it.
  options.timeout = 300ms;
  const std::string suffix = slapdtest::kSuffix;
  const struct {
    std::string name;
    const slapdtest::Proxy& directory;
    std::function<platform::Err(qldap::Conn&)> call;
    std::string want;
  } cases[] = {
      {"a bind to a directory that answers nothing", silent,
       [](qldap::Conn& c) { return c.Bind(slapdtest::kAdminDN, "pw"); },
       "ldap: bind: no answer within 300ms"},
      {"an anonymous search", silent,
       [&](qldap::Conn& c) { return c.SearchBase(suffix, "(objectclass=*)", {}).error(); },
       "ldap: search: no answer within 300ms"},
      {"a search after a bind that was answered", binds,
       [&](qldap::Conn& c) {
         // Should the bind fail, its error is returned and does not match the expected text, which
         // names the later operation.
         if (platform::Err err = c.Bind(slapdtest::kAdminDN, "pw")) return err;
         return c.SearchBase(slapdtest::kAdminDN, "(objectclass=*)", {"uidnumber"}).error();
       },
       "ldap: search: no answer within 300ms"},
      {"a modify after a bind", binds,
       [&](qldap::Conn& c) {
         if (platform::Err err = c.Bind(slapdtest::kAdminDN, "pw")) return err;
         return c.Modify(suffix, {{qldap::Modification::Op::kReplace, "description", {"x"}}});
       },
       "ldap: modify: no answer within 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a connection of its own, because the time-out ends the one it used.
    auto conn = qldap::Dial(c.directory.Address(), options);
    ASSERT_TRUE(conn) << conn.error()->Error();
    const auto start = std::chrono::steady_clock::now();
    platform::Err err = c.call(**conn);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), R"(LDAP Result Code 200 "Network Error": )" + c.want);
    // The lower bound shows that the call really waited and did not fail for another reason; the
    // upper one is wide, to allow for a slow machine.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    // A late answer could no longer be told from the next one's: the connection is over.
    EXPECT_TRUE((*conn)->Closed());
    // A further request on the ended connection is refused with the network error, though its
    // credentials play no part in that.
    EXPECT_EQ(qldap::ResultCode((*conn)->Bind(slapdtest::kAdminDN, "pw")), qldap::kNetworkError);
  }
  slapdtest::StopProxy(silent);
  slapdtest::StopProxy(binds);
}

// A dial or a request made for a caller whose client goes away ends within about a second of
// it, long before the time-out, and a request ends its connection as an unanswered one does;
// while the client stays, the directory is used as ever.
TEST(Directory, DialsAndRequestsEndWithTheirCallersClient) {
  qeltest::SilentPort no_tls;
  slapdtest::Proxy silent = slapdtest::StartStall("silent");
  // Declared before the caller scope, whose predicate reads it: locals are destroyed in reverse
  // order, so the flag outlives the scope.
  std::atomic<bool> gone{false};
  const platform::CallerScope caller([&gone] { return gone.load(); });
  // Dialled and bound inside the caller scope while the client is still there, which shows that
  // the scope alone disturbs nothing. It is used again at the end.
  auto admin = DialAdmin();
  ASSERT_NE(admin, nullptr);
  // This dial succeeds because the proxy completes TLS; only the bind sent over it later goes
  // unanswered. The other silent port does not get that far, so a dial to it hangs in the
  // handshake.
  auto conn = qldap::Dial(silent.Address(), Options());
  ASSERT_TRUE(conn) << conn.error()->Error();
  const struct {
    std::string name;
    std::function<platform::Err()> call;
    std::string want;
  } cases[] = {
      {"a dial whose handshake is never answered",
       [&] { return qldap::Dial(no_tls.Address(), Options()).error(); },
       "ldap: dial: the client of the request has gone"},
      {"a bind that is never answered", [&] { return (*conn)->Bind(slapdtest::kAdminDN, "pw"); },
       "ldap: bind: the client of the request has gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left the flag set, and with it set the next call would end without waiting.
    gone = false;
    // The client leaves only after 300 ms, when the call is already waiting, so the test covers an
    // interrupted wait and not a check made on entry.
    std::thread leaves([&gone] {
      std::this_thread::sleep_for(300ms);
      gone = true;
    });
    const auto start = std::chrono::steady_clock::now();
    platform::Err err = c.call();
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined ahead of the assertions: a fatal one returns from the test, and destroying a thread
    // that is still joinable ends the whole program.
    leaves.join();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->Error(), R"(LDAP Result Code 200 "Network Error": )" + c.want);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 10s);  // the time-out is a minute
  }
  EXPECT_TRUE((*conn)->Closed());
  gone = false;
  // The admin connection had no request under way while the client was gone, so it was not ended
  // and still carries its bind.
  auto found = admin->SearchBase(slapdtest::kAdminDN, "(objectclass=*)", {"uidnumber"});
  ASSERT_TRUE(found) << found.error()->Error();
  EXPECT_EQ(found->size(), 1u);
  slapdtest::StopProxy(silent);
}

TEST(Directory, TheTimeOutBoundsEachRequestNotTheConnection) {
  auto options = Options();
  options.timeout = 200ms;
  auto conn = qldap::Dial(Slapd().Address(), options);
  ASSERT_TRUE(conn) << conn.error()->Error();
  ASSERT_EQ((*conn)->Bind(slapdtest::kAdminDN, slapdtest::kAdminPassword), nullptr);
  // Longer than the time-out since the dial: what is measured here is time itself.
  std::this_thread::sleep_for(300ms);
  // The sleep put this request at least 300 ms after the dial. A 200 ms limit counted from the
  // dial would have run out by now, but one counted for each request has only just begun.
  auto got = (*conn)->SearchBase(slapdtest::kAdminDN, "(objectclass=*)", {"uidnumber"});
  ASSERT_TRUE(got) << got.error()->Error();
  EXPECT_EQ(got->size(), 1u);
}

TEST(Directory, VersionLimitsReachTheHandshake) {
  // The GnuTLS priority string removes every protocol version and adds back TLS 1.3 alone.
  slapdtest::Server tls13 = slapdtest::Start("tls13", 0, "NORMAL:-VERS-ALL:+VERS-TLS1.3");
  auto only12 = Options();
  // 0x0303 is TLS 1.2 and 0x0304 is TLS 1.3 as written in the protocol. With 1.2 as the highest
  // version, client and server have none in common.
  only12.max_version = 0x0303;
  EXPECT_FALSE(qldap::Dial(tls13.Address(), only12));
  auto only13 = Options();
  only13.min_version = only13.max_version = 0x0304;
  auto ok = qldap::Dial(tls13.Address(), only13);
  ASSERT_TRUE(ok) << ok.error()->Error();
  EXPECT_EQ((*ok)->Bind(slapdtest::kAdminDN, slapdtest::kAdminPassword), nullptr);
  auto inverted = Options();
  // A minimum of TLS 1.3 with a maximum of TLS 1.2 leaves no version to offer, so the dial fails
  // even against the shared server, which accepts the usual options.
  inverted.min_version = 0x0304;
  inverted.max_version = 0x0303;
  EXPECT_FALSE(qldap::Dial(Slapd().Address(), inverted));
  slapdtest::Stop(tls13);
}

TEST(Directory, OneConnectionServesManyThreads) {
  auto conn = DialAdmin();
  ASSERT_TRUE(conn);
  // The threads only count their successes and the main thread checks the total, so a failed
  // search shows as a shortfall. The counter is atomic because all of them raise it.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto got = conn->SearchBase(slapdtest::kAdminDN, "(objectclass=*)", {"uidnumber"});
        if (got && got->size() == 1 && got->at(0).Find("uidNumber")) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 25 searches each make 200.
  EXPECT_EQ(ok.load(), 200);
}

// Runs last: restarts the shared server.
TEST(Directory, ZLostConnectionStaysLost) {
  auto conn = DialAdmin();
  ASSERT_TRUE(conn);
  // Read before the server object is replaced. The new server listens on the same port, so a
  // client that reconnected by itself would succeed, and the failures below show that it does not.
  const int port = Slapd().port;
  slapdtest::Stop(Slapd());
  Slapd() = slapdtest::Start("main", port);
  // Built with the client's own constructor, so the comparisons below cover the code and the
  // detail together.
  const std::string closed =
      qldap::NewLdapError(qldap::kNetworkError, qldap::kConnectionClosed)->Error();
  auto got = conn->SearchBase(slapdtest::kAdminDN, "(objectclass=*)", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error()->Error(), closed);
  // Never reconnected behind the caller's back, so never unauthenticated.
  EXPECT_FALSE(conn->SearchBase(slapdtest::kAdminDN, "(objectclass=*)", {}));
  // Losing the server does not count as closed: Closed() turns true through Close(), or when a
  // request is given up as in the tests above.
  EXPECT_FALSE(conn->Closed());
  conn->Close();
  EXPECT_TRUE(conn->Closed());
  EXPECT_EQ(platform::ErrorText(conn->Bind(slapdtest::kAdminDN, slapdtest::kAdminPassword)),
            closed);
  // A new dial works, so the server is back and the errors above belonged to the old connection
  // alone.
  EXPECT_TRUE(DialAdmin());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The order is fixed: the tree must be set up before the server starts from it, and the server
  // must run before the first test asks for its address. The test result is kept in rc so that the
  // teardown runs whether or not tests failed.
  slapdtest::Setup("ldap");
  Slapd() = slapdtest::Start("main");
  int rc = RUN_ALL_TESTS();
  slapdtest::Teardown();
  return testexit::Status(rc);
}
