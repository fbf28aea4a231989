/*
 * Exercises the administrator login, the token pair it yields and the renewal of both tokens
 * against a fake directory and a fake coordination store, with real signing by a key pair made for
 * the run. The fixture gives each test a new directory and store, while the scratch files, the key
 * store, the connection slot, the dialer and the role lister are process-wide and can outlast a
 * test. SetUp and TearDown therefore put shared state back. The renewal tests mint their tokens
 * directly, so an expired or mismatched pair needs neither a login nor a wait. Tests with several
 * cases loop over a table whose rows hold input and expected outcome.
 */
#include "config/common/login.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "config/common/testing.h"
#include "shared/platform/os/env.h"
#include "shared/platform/text/strings.h"
#include "shared/qjwt/keystore.h"
#include "shared/qjwt/test_keys.h"
#include "shared/qldap/fake_conn.h"
#include "shared/qzk/fake_conn.h"
#include "shared/qzk/qzk.h"
#include "shared/vxterr/error.h"
#include "tests/fixtures/fake_store.h"
#include "tests/fixtures/scratch_root.h"

namespace {

using namespace std::chrono_literals;
using qldap::Entry;

// The scratch directory is shared by the whole test program, so a file one test writes is still
// there for the next unless something removes it.
const std::string& Root() { return qeltest::kScratchRoot.dir; }

// The capital A matters: stored roles are lower-cased, so this DN matches one only if the role
// check lowers it first.
const std::string kAdmin = "uid=Admin,ou=people,dc=example,dc=org";
const std::string kPassword = "Admin-pw-1";
const std::string kHost = "ldap.example:636";

void Put(const std::string& path, const std::string& text) {
  qeltest::WriteFile(Root() + path, text);
}

// An error that is not a vxterr error gives "<plain>", so comparing with an expected code fails
// readably instead of dereferencing null.
std::string Code(const platform::Err& err) {
  const auto* e = vxterr::AsError(err);
  return e ? e->Code().String() : "<plain>";
}

// Signs with a key pair made for the test program.
void InitKeyStore() {
  // The static runs its initialiser once per process, so the key pair and the key store are shared
  // by all tests. A failure is remembered as well, and each later call then fails at the assertion
  // below.
  static const bool done = [] {
    auto key = qjwt::testing::NewRsaKey();
    Put("/keys/cert.pem", qjwt::testing::SelfSignedCertPem(key.get()));
    Put("/keys/key.pem", qjwt::testing::TraditionalKeyPem(key.get()));
    return qjwt::InitializeByKeyPair(qjwt::KeyStoreCertificate, Root() + "/keys/cert.pem",
                                     Root() + "/keys/key.pem") == nullptr;
  }();
  ASSERT_TRUE(done);
}

// Reads the claims of a token that must be valid now. The checks are EXPECT, since ASSERT cannot
// be used in a function that returns a value; an unreadable token then gives empty claims and the
// caller's comparisons fail too.
qjwt::Claims Claims(const std::string& token) {
  qjwt::ValidatedToken v = qjwt::ValidateToken(qjwt::KeyStoreCertificate, token);
  EXPECT_EQ(v.err, nullptr) << platform::ErrorText(v.err);
  EXPECT_FALSE(v.expired);
  return v.claims.value_or(qjwt::Claims{});
}

// Signs claims with the same key store the code under test validates with. A negative lifetime
// gives a token that is already expired but still correctly signed.
std::string Mint(const qjwt::Claims& claims, std::chrono::seconds lifetime) {
  qjwt::IssuedToken t = qjwt::NewToken(qjwt::KeyStoreCertificate, claims, lifetime);
  EXPECT_EQ(t.err, nullptr);
  return t.token;
}

// Members are built anew for each test. The directory, the store and the CA text start fresh, and
// only what lies outside the object needs resetting by hand.
class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    InitKeyStore();
    // This is the installed CA path, read when a login names no CA file.
    Put("/etc/opt/velmor/qel/certs/rootCAs/SSCert.pem", ca_pem_);
    // One test writes TLS settings here; removing the file keeps them out of the tests that run
    // after it.
    std::filesystem::remove(Root() + "/etc/opt/velmor/qel/tls.config");
    // The uidnumber attribute has two values so that a test can tell that the first one, "1001",
    // is taken.
    dir_->Put(Entry{kAdmin, {{"cn", {"Admin"}}, {"uidnumber", {"1001", "7"}}}}, kPassword);
    qldap::SetDialer(dir_->MakeDialer());
  }
  // Runs even when a test stops at a failed ASSERT. The role lister must go here because tests
  // install lambdas that refer to their own local variables, which no longer exist once the test
  // body has ended.
  void TearDown() override {
    qldap::SetDialer(nullptr);
    common::SetRoleLister(nullptr);
    common::ResetAdminConnForTest();
  }
  void StoreLdapHost(const std::string& host) {
    ASSERT_EQ(qzk::SetConfigParam("ldaphost", host), nullptr);
  }

  // Any certificate will do: the fake directory only records the pool.
  std::string ca_pem_ = qjwt::testing::SelfSignedCertPem(qjwt::testing::NewRsaKey().get());
  std::shared_ptr<qldap::FakeDirectory> dir_ = std::make_shared<qldap::FakeDirectory>();
  qeltest::ScopedFakeStore zk_{"zk:2281"};
  // References into zk_, which must stay declared above them, since members are initialised in
  // order of declaration.
  std::shared_ptr<qzk::FakeStore>& store_ = zk_.store;
  std::function<platform::Err(std::string_view, std::string_view)>& zk_hook_ = zk_.hook;
  int& zk_connects_ = zk_.connects;
};

TEST_F(Login, IncompleteCredentialsReadAndDialNothing) {
  const struct { std::string dn, password; } cases[] = {{"", kPassword}, {kAdmin, ""}, {"", ""}};
  for (const auto& c : cases) {
    // The CA path does not exist and the host is empty, so a check made too late would show up as
    // a file error or as a read of "ldaphost" instead of the expected refusal.
    auto got = common::ValidateLDAPCred("", c.dn, c.password, "/nonexistent/ca.pem");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error()->Error(), "ErrInvalidInputFormat: Incomplete ldap creds provided");
    EXPECT_EQ(vxterr::AsError(got.error())->Code().GetHTTPError(), 400);
  }
  EXPECT_TRUE(dir_->Dials().empty());
  EXPECT_EQ(zk_connects_, 0);
}

TEST_F(Login, DialsTheGivenOrStoredHostWithTheSettingsOfTheHost) {
  Put("/etc/opt/velmor/qel/tls.config", "min_version=TLS13\nmax_version=TLS13\n");
  StoreLdapHost("stored.example:10636");
  ASSERT_TRUE(common::ValidateLDAPCred(kHost, kAdmin, kPassword, ""));
  // With an empty host the address comes from "ldaphost", so this second dial must go to the
  // stored directory.
  ASSERT_TRUE(common::ValidateLDAPCred("", kAdmin, kPassword, ""));
  auto dials = dir_->Dials();
  ASSERT_EQ(dials.size(), 2u);
  EXPECT_EQ(dials[0].address, kHost);
  // The name checked against the server's certificate is the address without its port:
  // "ldap.example:636" gives "ldap.example".
  EXPECT_EQ(dials[0].options.server_name, "ldap.example");
  EXPECT_EQ(dials[0].options.pool.size(), 1);
  // 0x0304 is the protocol number of TLS 1.3, so both limits come from the tls.config written
  // above.
  EXPECT_EQ(dials[0].options.min_version, 0x0304);
  EXPECT_EQ(dials[0].options.max_version, 0x0304);
  EXPECT_EQ(dials[0].options.timeout, 60s);
  EXPECT_EQ(dials[1].address, "stored.example:10636");
  EXPECT_EQ(dials[1].options.server_name, "stored.example");
  EXPECT_EQ(dir_->ConnStates().at(1).bound, kAdmin);
}

// Each row fails at a different step: reading the CA file, dialling, and binding. The wrong
// password stays last because the check after the loop takes the newest connection to be the one
// whose bind was refused.
TEST_F(Login, FailuresLeaveTheSlotAsItWas) {
  auto first = common::ValidateLDAPCred(kHost, kAdmin, kPassword, "");
  ASSERT_TRUE(first);
  const struct {
    std::string name;
    std::string host, password, ca;
    std::string want;
  } cases[] = {
      {"CA file missing", kHost, kPassword, Root() + "/no/ca.pem",
       "open " + Root() + "/no/ca.pem: no such file or directory"},
      {"no host anywhere", "", kPassword, "", "dial refused"},
      {"wrong password", kHost, "wrong", "", R"(LDAP Result Code 49 "Invalid credentials")"},
  };
  // Only a dial to an empty address fails, so the other rows get past the dial and fail for their
  // own reason.
  dir_->InjectError([](std::string_view op, std::string_view address, std::string_view) {
    return op == "dial" && address.empty() ? qldap::NewLdapError(qldap::kNetworkError, "")
                                           : platform::Err();
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t dials = dir_->Dials().size();
    auto got = common::ValidateLDAPCred(c.host, kAdmin, c.password, c.ca);
    ASSERT_FALSE(got);
    if (c.want != "dial refused") {
      EXPECT_EQ(got.error()->Error(), c.want);
    } else {
      EXPECT_EQ(dir_->Dials().back().address, "");  // the unset parameter reads as empty
    }
    // No error may carry the password, as errors are logged and returned to the caller.
    EXPECT_EQ(got.error()->Error().find(kPassword), std::string::npos);
    EXPECT_EQ(common::AdminConn(), *first);
    // The CA file is read before anything is dialled, so this row must leave the number of dials
    // unchanged.
    if (c.name == "CA file missing") {
      EXPECT_EQ(dir_->Dials().size(), dials);
    }
  }
  auto states = dir_->ConnStates();
  EXPECT_TRUE(states.back().closed);  // the connection of the refused bind
  // The front connection is the one from the first login, still held by the slot, so it must have
  // stayed open through all the failures.
  EXPECT_FALSE(states.front().closed);
}

TEST_F(Login, ASecondLoginReplacesTheSlotWithoutClosingAConnectionInUse) {
  auto first = common::ValidateLDAPCred(kHost, kAdmin, kPassword, "");
  ASSERT_TRUE(first);
  std::shared_ptr<qldap::Conn> in_use = common::AdminConn();  // a request still using it
  // The result of the first login is an owner too. Dropping it leaves the slot and in_use as the
  // only holders, so after the second login in_use alone keeps the connection open.
  first->reset();
  auto second = common::ValidateLDAPCred(kHost, kAdmin, kPassword, "");
  ASSERT_TRUE(second);
  EXPECT_EQ(common::AdminConn(), *second);
  EXPECT_FALSE(dir_->ConnStates().at(0).closed);
  EXPECT_TRUE(in_use->SearchBase(kAdmin, "(objectclass=*)", {}));
  in_use.reset();  // the last holder lets go
  EXPECT_TRUE(dir_->ConnStates().at(0).closed);
  EXPECT_FALSE(dir_->ConnStates().at(1).closed);
}

// The rows differ only in the entry's attributes. The uid must be the first "uidnumber" value, or
// empty when the attribute is absent, has no value or is spelled otherwise, and an empty uid does
// not stop the tokens from being issued.
TEST_F(Login, UserInfoIssuesTheTokenPair) {
  const struct {
    std::string name;
    Entry entry;
    std::string want_uid;
  } cases[] = {
      {"uidnumber", Entry{kAdmin, {{"uidnumber", {"1001", "7"}}}}, "1001"},
      {"another spelling", Entry{kAdmin, {{"uidNumber", {"1001"}}}}, ""},
      {"no value", Entry{kAdmin, {{"uidnumber", {}}}}, ""},
      {"none", Entry{kAdmin, {{"cn", {"Admin"}}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the entry stored under the same DN in SetUp, so the row's attributes are the only
    // ones found.
    dir_->Put(c.entry, kPassword);
    ASSERT_TRUE(common::ValidateLDAPCred(kHost, kAdmin, kPassword, ""));
    auto info = common::GetUserInfo(kAdmin);
    ASSERT_TRUE(info) << info.error()->Error();
    EXPECT_EQ(info->uid, c.want_uid);
    qjwt::Claims ref = Claims(info->ref_token), auth = Claims(info->auth_token);
    const std::string jti = ref["jti"].get<std::string>();
    // A UUID in text form has 36 characters, and the digit at index 14, after eight digits, a
    // dash, four digits and a dash, is its version: 4 for a random one.
    EXPECT_EQ(jti.size(), 36u);
    EXPECT_EQ(jti[14], '4');
    EXPECT_EQ(ref.size(), 5u);  // jti, type, iss, iat, exp
    EXPECT_EQ(ref["type"], "uref");
    EXPECT_EQ(ref["exp"].get<double>() - ref["iat"].get<double>(), 360);
    // The shared jti ties the two tokens to one login; both renewals compare it.
    EXPECT_EQ(auth["jti"], jti);
    EXPECT_EQ(auth["type"], "uauth");
    EXPECT_EQ(auth["uid"], c.want_uid);
    EXPECT_EQ(auth["sub"], kAdmin);
    EXPECT_EQ(auth["roles"], "executeadmin");
    EXPECT_EQ(auth["iss"], "qel");
    EXPECT_EQ(auth["exp"].get<double>() - auth["iat"].get<double>(), 120);
  }
  // Every login has a jti of its own.
  auto a = common::GetUserInfo(kAdmin), b = common::GetUserInfo(kAdmin);
  EXPECT_NE(Claims(a->ref_token)["jti"], Claims(b->ref_token)["jti"]);
}

TEST_F(Login, UserInfoFailures) {
  // Without a bound connection there is nothing to search through, and the caller is told to log
  // in again.
  common::ResetAdminConnForTest();
  auto none = common::GetUserInfo(kAdmin);
  ASSERT_FALSE(none);
  EXPECT_EQ(Code(none.error()), "ErrReloginRequired");
  ASSERT_TRUE(common::ValidateLDAPCred(kHost, kAdmin, kPassword, ""));
  // Directory errors pass through unchanged, so the result code still tells a missing entry from a
  // broken connection.
  auto missing = common::GetUserInfo("uid=gone,dc=example,dc=org");
  ASSERT_FALSE(missing);
  EXPECT_EQ(qldap::ResultCode(missing.error()), qldap::kNoSuchObject);
  dir_->InjectError([](std::string_view op, std::string_view, std::string_view) {
    return op == "search" ? qldap::NewLdapError(qldap::kNetworkError, qldap::kConnectionClosed)
                          : platform::Err();
  });
  EXPECT_EQ(qldap::ResultCode(common::GetUserInfo(kAdmin).error()), qldap::kNetworkError);
}

// Renewal: one table per route over tokens minted for the case.
class Renewal : public Login {
 protected:
  std::string Ref(const std::string& jti, std::chrono::seconds life = 360s,
                  const std::string& type = "uref") {
    return Mint({{"jti", jti}, {"type", type}}, life);
  }
  // The number under "extra" is a claim the login never issues. It shows that a renewal copies
  // whatever claims the old token holds, not a fixed list of strings.
  std::string Auth(const std::string& jti, std::chrono::seconds life = 120s,
                   const std::string& type = "uauth") {
    return Mint({{"jti", jti},
                 {"type", type},
                 {"uid", "1001"},
                 {"sub", kAdmin},
                 {"roles", "executeadmin"},
                 {"extra", 5}},
                life);
  }
};

// No role lister is set, no key file exists and "ldaphost" is empty, so the installation counts as
// fresh, no roles apply and no database is opened. The result depends on the two tokens alone.
TEST_F(Renewal, AuthToken) {
  const std::string garbage = "not.a.token";
  const struct {
    std::string name;
    std::string ref, auth;
    std::string want;  // "" for a renewed token, else the error text
  } cases[] = {
      {"access expired a minute ago", Ref("j1"), Auth("j1", -60s), ""},
      {"access still valid", Ref("j1"), Auth("j1"), ""},
      {"another login's refresh token", Ref("j2"), Auth("j1"),
       "ErrTokenInvalidOrExpired: Mismatch between user refresh and auth token for user "},
      {"an access token of another type", Ref("j1"), Auth("j1", 120s, "uref"),
       "ErrTokenInvalidOrExpired: Mismatch between user refresh and auth token for user "},
      {"expired refresh token", Ref("j1", -1s), Auth("j1"),
       "ErrUndefined: User Refresh token expired"},
      {"refresh token of another type", Ref("j1", 360s, "uauth"), Auth("j1"),
       "ErrTokenInvalidOrExpired: Mismatch in refresh token type"},
      {"refresh token unreadable", garbage, Auth("j1"),
       "ErrTokenInvalidOrExpired: User Refresh token validation failed <-> ValidateToken failed"},
      {"access token unreadable", Ref("j1"), garbage,
       "ErrTokenInvalidOrExpired: User Auth token validation failed <-> ValidateToken failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = common::RefUserAuthToken(c.ref, c.auth);
    if (!c.want.empty()) {
      ASSERT_FALSE(got);
      // Only the start is compared, because a wrapped cause may follow. The mismatch message ends
      // after "for user " since these tokens have no "Name" claim.
      EXPECT_TRUE(got.error()->Error().starts_with(c.want)) << got.error()->Error();
      // Neither token may appear in the error text: a refused token can still be valid for another
      // call.
      EXPECT_EQ(got.error()->Error().find(c.ref), std::string::npos);
      EXPECT_EQ(got.error()->Error().find(c.auth), std::string::npos);
      continue;
    }
    ASSERT_TRUE(got) << got.error()->Error();
    qjwt::Claims renewed = Claims(*got);
    // Validation returns the claims of an expired token as well, which is what lets the renewal
    // copy them.
    qjwt::Claims old = qjwt::ValidateToken(qjwt::KeyStoreCertificate, c.auth).claims.value();
    // "iat" and "exp" are left out because a renewal sets them anew; the lifetime is checked
    // separately below.
    for (const char* claim : {"jti", "type", "uid", "sub", "roles", "extra", "iss"})
      EXPECT_EQ(renewed[claim], old[claim]) << claim;
    EXPECT_EQ(renewed["exp"].get<double>() - renewed["iat"].get<double>(), 120);
    // Holds for both renewed rows: the expired token ended a minute ago, and the valid one was
    // minted no later than its renewal with the same 120 seconds.
    EXPECT_GE(renewed["exp"].get<double>(), old["exp"].get<double>());
  }
}

TEST_F(Renewal, RefreshToken) {
  const struct {
    std::string name;
    std::string ref;
    std::string want;
  } cases[] = {
      {"valid", Ref("j1"), ""},
      {"expired", Ref("j1", -60s), "ErrUndefined: User Refresh token expired"},
      {"another type", Auth("j1"), "ErrTokenInvalidOrExpired: Mismatch in refresh token type"},
      {"unreadable", "x", "ErrTokenInvalidOrExpired: User Refresh token validation failed <-> "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty access token is accepted because no roles exist here; with roles the same call
    // would be refused.
    auto got = common::RefUserRefToken(c.ref, "");
    if (!c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error()->Error().starts_with(c.want)) << got.error()->Error();
      continue;
    }
    ASSERT_TRUE(got);
    qjwt::Claims renewed = Claims(*got);
    EXPECT_EQ(renewed["jti"], "j1");
    EXPECT_EQ(renewed["type"], "uref");
    EXPECT_EQ(renewed["exp"].get<double>() - renewed["iat"].get<double>(), 360);
    // The renewed refresh token still renews the access tokens of its login.
    EXPECT_TRUE(common::RefUserAuthToken(*got, Auth("j1", -60s)));
  }
}

// Each row sets up one state of the installation: key file, named store and stored directory. A
// fresh one may name any directory and CA file, while a configured or unknown one accepts only the
// stored directory with the installed CA file and otherwise refuses before dialling.
TEST_F(Login, TheLoginRouteFailsClosedOnceConfigured) {
  const std::string default_ca = Root() + "/etc/opt/velmor/qel/certs/rootCAs/SSCert.pem";
  const std::string config_key = "/etc/opt/velmor/qel/.creds/.encQELKey";
  const std::string creds_key = "/etc/opt/velmor/qel/.encQELKey";  // after a credential update
  const std::string unreadable = "<unreadable>";
  const struct {
    std::string name;
    std::string key_file;  // "" for none
    bool zk_known;
    std::string stored;  // "ldaphost", or unreadable
    std::string host, ca;
    std::string want;  // the host dialled, or the refusal's message
  } cases[] = {
      {"fresh: no store named yet", "", false, "", "other:636", "/other/ca.pem", "other:636"},
      {"fresh: no directory stored", "", true, "", "other:636", "/other/ca.pem", "other:636"},
      {"the configured directory", "", true, kHost, kHost, "", kHost},
      {"no host: the configured one", "", true, kHost, "", default_ca, kHost},
      {"configured with a key file too", config_key, true, kHost, "", "", kHost},
      {"another directory", config_key, true, kHost, "other:636", "",
       "Login is accepted only against the configured directory"},
      {"another CA file", "", true, kHost, kHost, "/other/ca.pem",
       "Login is accepted only with the installed CA file"},
      {"key file, directory not stored", config_key, true, "", "other:636", "",
       "The installation is configured but no directory is stored (\"ldaphost\" is empty)"},
      {"key file, no store named (a restart, or zk_uri set empty)", config_key, false, kHost,
       "other:636", "",
       "The configured directory cannot be read: no coordination store is set (ZK_URI is "
       "empty)"},
      {"key file where a credential update keeps it", creds_key, false, "", "other:636", "",
       "The configured directory cannot be read: no coordination store is set (ZK_URI is "
       "empty)"},
      {"key file, store unreachable", config_key, true, unreadable, "", "",
       "The configured directory cannot be read"},
      {"no key file, store named but unreachable", "", true, unreadable, "other:636", "",
       "The configured directory cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both possible key files go first, since either one left by the previous row would make this
    // row's installation count as configured.
    for (const auto& k : {config_key, creds_key}) std::filesystem::remove(Root() + k);
    if (!c.key_file.empty()) Put(c.key_file, "wrapped");
    qzk::Reset();
    zk_hook_ = nullptr;
    // The store must be named and working while the row's "ldaphost" is written, even in rows that
    // then take one of these away. The previous row may have unset the variable or left a failing
    // hook.
    platform::SetEnv("ZK_URI", "zk:2281");
    StoreLdapHost(c.stored == unreadable ? "" : c.stored);
    // The second reset drops the store client's state from the write, so the check below meets the
    // hook and environment of this row.
    qzk::Reset();
    if (c.stored == unreadable)
      zk_hook_ = [](std::string_view, std::string_view) { return platform::NewError("zk down"); };
    // Unset, "ldaphost" cannot be read at all. With no key file that still counts as fresh; with
    // one the login is refused, even though the row stored a directory.
    if (!c.zk_known) platform::UnsetEnv("ZK_URI");
    const size_t dials = dir_->Dials().size();
    auto target = common::CheckLoginTarget(c.host, c.ca);
    // The expected text tells the two outcomes apart: a host such as "other:636" has no space, a
    // refusal message has several.
    if (c.want.find(' ') == std::string::npos) {
      ASSERT_TRUE(target) << platform::ErrorText(target.error());
      EXPECT_EQ(target->host, c.want);
      // An empty CA path must resolve to the installed file, and a path given by a fresh set-up is
      // passed on as it is.
      EXPECT_EQ(target->ca_file, c.ca.empty() ? default_ca : c.ca);
      continue;
    }
    ASSERT_FALSE(target);
    EXPECT_EQ(Code(target.error()), "ErrAccessDenied");
    EXPECT_EQ(vxterr::AsError(target.error())->Code().GetHTTPError(), 401);
    EXPECT_TRUE(target.error()->Error().starts_with("ErrAccessDenied: " + c.want))
        << target.error()->Error();
    // Refused by the whole login before any connection.
    auto login = common::LoginAdmin(c.host, kAdmin, kPassword, c.ca);
    ASSERT_FALSE(login);
    EXPECT_EQ(Code(login.error()), "ErrAccessDenied");
    EXPECT_EQ(dir_->Dials().size(), dials);
  }
  // A key file left behind would make the installation look configured to later tests, whose
  // logins would then be held to a stored directory and whose role checks would turn to the
  // database.
  for (const auto& k : {config_key, creds_key}) std::filesystem::remove(Root() + k);
}

TEST_F(Login, OnceRolesExistOnlyAdministratorsWithARoleGetTokens) {
  // With no store named and no key file the installation is fresh, so the target check lets kHost
  // through and only the roles decide.
  platform::UnsetEnv("ZK_URI");
  platform::Result<std::vector<std::string>> roles = std::vector<std::string>{};
  // The lambda captures by reference, so assigning to roles in the loop changes what the next
  // login sees without installing another lister.
  common::SetRoleLister([&] { return roles; });
  const struct {
    std::string name;
    platform::Result<std::vector<std::string>> roles;
    bool allowed;
  } cases[] = {
      {"no role stored", std::vector<std::string>{}, true},
      {"the DN has a role (stored lower-cased)",
       std::vector<std::string>{"uid=other,dc=example,dc=org", platform::ToLower(kAdmin)}, true},
      {"the DN has none", std::vector<std::string>{"uid=other,dc=example,dc=org"}, false},
      {"the role table cannot be read", platform::Fail(platform::NewError("db down")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    roles = c.roles;
    // Holding the old connection keeps it alive, so a new one cannot reuse its address and the
    // pointer comparison below is reliable.
    auto before = common::AdminConn();
    auto login = common::LoginAdmin(kHost, kAdmin, kPassword, "");
    if (c.allowed) {
      ASSERT_TRUE(login) << login.error()->Error();
      EXPECT_EQ(Claims(login->auth_token)["roles"], "executeadmin");
      EXPECT_NE(common::AdminConn(), before);
    } else {
      ASSERT_FALSE(login);
      EXPECT_EQ(Code(login.error()), "ErrAccessDenied");
      // The bind succeeded, but the role check comes before the slot is filled, so a refused
      // administrator never replaces the connection in use.
      EXPECT_EQ(common::AdminConn(), before);
      EXPECT_TRUE(dir_->ConnStates().back().closed);  // the refused login's connection
    }
  }
}

// Once roles exist, renewals follow the login's role rule: the access token's "sub", and for a
// refresh token the "sub" of the access token of its login.
TEST_F(Renewal, RolesDecideRenewalsOnceTheyExist) {
  platform::Result<std::vector<std::string>> roles = std::vector<std::string>{};
  common::SetRoleLister([&] { return roles; });
  const std::vector<std::string> admin_has_one{"uid=other,dc=example,dc=org",
                                               platform::ToLower(kAdmin)};
  const std::vector<std::string> others_only{"uid=other,dc=example,dc=org"};
  // Valid and of the right type and login, but it names no one, so once roles exist it cannot be
  // matched to any of them.
  const std::string no_sub = Mint({{"jti", "j1"}, {"type", "uauth"}}, 120s);
  const std::string needs_auth =
      "ErrAccessDenied: Renewing a refresh token needs the access token of its login once "
      "administrator roles exist";
  const struct {
    std::string name;
    platform::Result<std::vector<std::string>> roles;
    std::string auth;       // the access token beside the refresh token of login j1
    std::string want_auth;  // refreshauthtoken: "" renewed, else the error's start
    std::string want_ref;   // refreshrefreshtoken
  } cases[] = {
      {"no role stored: as before", std::vector<std::string>{}, Auth("j1", -60s), "", ""},
      {"no role stored: the refresh token alone", std::vector<std::string>{}, "", "<skip>", ""},
      {"the DN has a role", admin_has_one, Auth("j1", -60s), "", ""},
      {"the DN has none", others_only, Auth("j1", -60s),
       "ErrAccessDenied: The administrator has no role",
       "ErrAccessDenied: The administrator has no role"},
      {"an access token without sub", admin_has_one, no_sub,
       "ErrAccessDenied: The administrator has no role",
       "ErrAccessDenied: The administrator has no role"},
      {"the refresh token alone", admin_has_one, "", "<skip>", needs_auth},
      {"the access token of another login", admin_has_one, Auth("j2"), "<skip>", needs_auth},
      {"a refresh token as the access token", admin_has_one, Ref("j1"), "<skip>", needs_auth},
      {"roles that cannot be read", platform::Fail(platform::NewError("db down")), Auth("j1"),
       "ErrAccessDenied: The administrator roles cannot be read",
       "ErrAccessDenied: The administrator roles cannot be read"},
  };
  // A failed ASSERT leaves only this lambda, so the remaining checks of the row and the later rows
  // still run.
  auto expect = [](const platform::Result<std::string>& got, const std::string& want) {
    if (want.empty()) {
      EXPECT_TRUE(got) << got.error()->Error();
      return;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error()->Error().starts_with(want)) << got.error()->Error();
    EXPECT_EQ(vxterr::AsError(got.error())->Code().GetHTTPError(), 401);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    roles = c.roles;
    const std::string ref = Ref("j1");
    // The skipped rows have no access token that matches login j1, so that route refuses them
    // before it asks for roles and they would say nothing about the role rule.
    if (c.want_auth != "<skip>") expect(common::RefUserAuthToken(ref, c.auth), c.want_auth);
    // With no roles the access token is not looked at, so the refresh token alone is renewed. With
    // roles it must first match by jti and type, and only then is its "sub" compared; that is why
    // these rows expect two different refusals.
    expect(common::RefUserRefToken(ref, c.auth), c.want_ref);
  }
}

}  // namespace
