/*
 * Drives each token check through a real handler chain and compares the exact error text, the
 * caller left in the context and whether the route ran. The fixture loads one generated key pair
 * into the process-wide certificate store before its first test and resets the store after its
 * last, and tokens are signed by that same store, so the token helper works only while it is
 * loaded. Tests outside the fixture need no loaded store: they hand claims straight to the
 * authorisation decision, look at the rule table, or read a public key from a temporary directory.
 * Most cases are table rows whose empty error text means "admitted".
 */
#include "shared/qjwt/client/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "microservices/common/api/listener/response_recorder.h"
#include "microservices/common/api/rest/context.h"
#include "shared/qjwt/test_keys.h"
#include "shared/qjwt/testing.h"
#include "shared/vxterr/error.h"
#include "tests/fixtures/log_capture.h"

namespace qjwtclient {
namespace {

using namespace std::chrono_literals;
using qjwt::Claims;

// Key pair and certificate on disk, loaded into the store once for the whole file.
struct Keys {
  // Declared first because members are built in order: the two paths below need the directory, and
  // it is destroyed after them.
  qjwt::testing::TempDir dir;
  std::shared_ptr<EVP_PKEY> key = qjwt::testing::NewRsaKey();
  std::string cert = dir / "servercert.pem";
  std::string priv = dir / "serverkey.pem";
  Keys() {
    qjwt::testing::WriteText(cert, qjwt::testing::SelfSignedCertPem(key.get()));
    qjwt::testing::WriteText(priv, qjwt::testing::Pkcs8KeyPem(key.get()));
  }
};
// Built on first use, so the key generation and the file writes happen once and the same pair
// serves every later call.
const Keys& K() {
  static const Keys keys;
  return keys;
}

// Signs with the loaded store, hence always RS256. A negative lifetime is allowed and gives an
// expired token: with -1s the "exp" lies one second before the "iat". A signing failure marks the
// test failed but still returns the empty token.
std::string Token(const Claims& claims, std::chrono::seconds lifetime = 60s) {
  auto issued = qjwt::NewToken(qjwt::KeyStoreCertificate, claims, lifetime);
  EXPECT_EQ(issued.err, nullptr);
  return issued.token;
}

const Claims kAdmin = {{"sub", "alice"}, {"roles", "executeadmin"}, {"type", "uauth"}};

// Takes the claims by value, so rows can derive variants from the shared constant without changing
// it. The calls nest, as in the row that sets both the type and the roles.
Claims With(Claims c, const std::string& name, nlohmann::json value) {
  c[name] = std::move(value);
  return c;
}
Claims Without(Claims c, const std::string& name) {
  c.erase(name);
  return c;
}

// What the chain left behind: whether the route handler ran, the error in the slot, and the
// context's "user" and "role".
struct Outcome {
  bool handled = false;
  std::string error;  // "" for none
  std::string user, role;
};

// The separate flag tells a header that is absent from one that is present but empty, which an
// empty `auth` alone could not express. The target gets its "?" only when there is a query, so it
// reads as a client would send it.
rest::Request MakeRequest(std::string path, std::string query = "", std::string auth = "",
                          bool set_auth = false) {
  rest::Request r;
  r.method = "POST";
  r.path = std::move(path);
  r.raw_query = std::move(query);
  r.target = r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  if (set_auth) r.header.Add("Authorization", auth);
  return r;
}

// Runs the check around a route that only records that it was reached. The request is taken by
// value, as the chain works on a mutable one.
Outcome Run(const rest::Adapter& check, rest::Request r) {
  Outcome out;
  rest::Handler route = [&](rest::ResponseWriter&, rest::Request&) { out.handled = true; };
  // The context is read inside the wrapped handler, after the check has returned, because that is
  // where WithContext has put it in place for the request. By then the check has either called the
  // route or left an error in the slot.
  rest::Handler chain = rest::WithContext([&](rest::ResponseWriter& w, rest::Request& req) {
    check(route)(w, req);
    const rest::Context& ctx = rest::GetContext(req);
    if (const platform::Err& err = ctx->error()) out.error = err->Error();
    const std::optional<rest::Caller>& caller = ctx->caller();
    // A visible marker instead of an empty string, so a missing caller differs from a caller whose
    // name is empty.
    out.user = caller ? caller->user : "<none>";
    out.role = caller ? caller->role : "<none>";
  });
  rest::ResponseRecorder w;
  chain(w, r);
  return out;
}

Outcome Access(rest::Request r) {
  return Run(ValidateAuthenticationToken(qjwt::KeyStoreCertificate), std::move(r));
}
Outcome Refresh(rest::Request r) {
  return Run(ValidateRefreshToken(qjwt::KeyStoreCertificate), std::move(r));
}
Outcome Bearer(const std::string& path, const std::string& token) {
  return Access(MakeRequest(path, "", "Bearer " + token, true));
}

const std::string kIps = "/api/v1/config/ips";
const std::string kRefreshAuth = "/api/v1/config/refreshauthtoken";
// The two wrappers that precede the underlying reason when a token cannot be verified. Texts are
// compared whole, so rewording either wrapper breaks each row built on it.
const std::string kFailed =
    "ErrTokenInvalidOrExpired: Token validataion failed, "
    "ErrTokenInvalidOrExpired: User provided token invalid, ";
const std::string kBadType = "ErrTokenInvalidOrExpired: Invalid token type";
const std::string kDenied = "ErrAccessDenied: Permission denied";

class TokenChecks : public ::testing::Test {
 protected:
  // An assertion rather than an expectation: without the store no token could be issued, and the
  // later failures would hide the cause.
  static void SetUpTestSuite() {
    ASSERT_EQ(qjwt::InitializeByKeyPair(qjwt::KeyStoreCertificate, K().cert, K().priv), nullptr);
  }
  static void TearDownTestSuite() { qjwt::ResetForTest(); }
};

// The header wins whenever it is not empty; only an absent or empty one lets the argument count.
// "Bearer " with nothing after it is therefore an empty token, not a reason to look at the
// argument. Another scheme is not stripped: "Token eyJ..." is parsed whole, and decoding stops at
// the space, which is byte 5 after the five letters of "Token".
TEST_F(TokenChecks, FindsTheTokenInTheHeaderOrTheArgument) {
  const std::string t = Token(kAdmin);
  struct Case {
    std::string name;
    rest::Request request;
    std::string error;
  } cases[] = {
      {"Bearer", MakeRequest(kIps, "", "Bearer " + t, true), ""},
      {"bearer", MakeRequest(kIps, "", "bearer " + t, true), ""},
      {"mixed case", MakeRequest(kIps, "", "BeArEr " + t, true), ""},
      {"no prefix", MakeRequest(kIps, "", t, true), ""},
      {"argument", MakeRequest(kIps, "access_token=" + t), ""},
      {"empty header, argument", MakeRequest(kIps, "access_token=" + t, "", true), ""},
      {"Token prefix", MakeRequest(kIps, "", "Token " + t, true),
       kFailed + "token is malformed: could not base64 decode header: illegal base64 data at "
                 "input byte 5"},
      {"prefix alone, argument ignored", MakeRequest(kIps, "access_token=" + t, "Bearer ", true),
       kFailed + "token is malformed: token contains an invalid number of segments"},
      {"none", MakeRequest(kIps), kFailed + "no token present in request"},
      {"empty argument", MakeRequest(kIps, "access_token="),
       kFailed + "no token present in request"},
  };
  // Not const, because each row's request is moved into the chain and is used up by it.
  for (auto& c : cases) {
    Outcome o = Access(std::move(c.request));
    EXPECT_EQ(o.error, c.error) << c.name;
    EXPECT_EQ(o.handled, c.error.empty()) << c.name;
  }
}

// Rows follow the order of the decision: signature and times, then the type, then the roles, then
// the subject. A missing "exp" and a future "iat" do not refuse a token, while a past "exp" or a
// future "nbf" does. "type" and "roles" must be strings that match exactly, so a number, a list or
// another letter case is refused. A token without a usable "sub" fails even though its role would
// be admitted, and that error carries no cause.
TEST_F(TokenChecks, AccessCheckAdmitsValidAdminTokensOnly) {
  auto& key = K().key;
  // Kept without braces so that a row can put further claims in front, such as the "iat" or "nbf"
  // ones. These tokens are minted by hand because the store signs only RS256 and always sets its
  // own "exp". The HS256 row uses the public key's PEM text as the shared secret; it must fail on
  // the method, before any signature is compared.
  const std::string admin_claims = R"("roles":"executeadmin","sub":"alice","type":"uauth")";
  struct Case {
    std::string name, token, error;
  } cases[] = {
      {"uauth executeadmin", Token(kAdmin), ""},
      {"rootadmin", Token(With(kAdmin, "roles", "rootadmin")), ""},
      {"sauth", Token(With(kAdmin, "type", "sauth")), ""},
      {"RS384", qjwt::testing::RsToken("RS384", "{" + admin_claims + "}", key.get()), ""},
      {"RS512 without exp", qjwt::testing::RsToken("RS512", "{" + admin_claims + "}", key.get()),
       ""},
      {"iat in the future",
       qjwt::testing::RsToken("RS256", R"({"iat":99999999999,)" + admin_claims + "}", key.get()),
       ""},
      {"expired", Token(kAdmin, -1s), kFailed + "token has invalid claims: token is expired"},
      {"not yet valid",
       qjwt::testing::RsToken("RS256", R"({"nbf":99999999999,)" + admin_claims + "}", key.get()),
       kFailed + "token has invalid claims: token is not valid yet"},
      {"HS256",
       qjwt::testing::MintToken("HS256", R"({"alg":"HS256","typ":"JWT"})", "{" + admin_claims + "}",
                                nullptr, qjwt::testing::SpkiPublicPem(key.get())),
       kFailed + "token is unverifiable: error while executing keyfunc: unexpected signing "
                 "method: HS256"},
      {"PS256",
       qjwt::testing::MintToken("PS256", R"({"alg":"PS256","typ":"JWT"})", "{" + admin_claims + "}",
                                key.get()),
       kFailed + "token is unverifiable: error while executing keyfunc: unexpected signing "
                 "method: PS256"},
      {"uref", Token(With(kAdmin, "type", "uref")), kBadType},
      {"sref", Token(With(kAdmin, "type", "sref")), kBadType},
      {"type in other case", Token(With(kAdmin, "type", "UAUTH")), kBadType},
      {"no type", Token(Without(kAdmin, "type")), kBadType},
      {"type a number", Token(With(kAdmin, "type", 5)), kBadType},
      {"readadmin", Token(With(kAdmin, "roles", "readadmin")), kDenied},
      {"server", Token(With(kAdmin, "roles", "server")), kDenied},
      {"sauth server", Token(With(With(kAdmin, "type", "sauth"), "roles", "server")), kDenied},
      {"roles a list", Token(With(kAdmin, "roles", {"executeadmin"})), kDenied},
      {"no roles", Token(Without(kAdmin, "roles")), kDenied},
      {"no sub", Token(Without(kAdmin, "sub")),
       "ErrTokenInvalidOrExpired: Token validataion failed"},
      {"sub a number", Token(With(kAdmin, "sub", 7)),
       "ErrTokenInvalidOrExpired: Token validataion failed"},
  };
  for (const auto& c : cases) {
    Outcome o = Bearer(kIps, c.token);
    EXPECT_EQ(o.error, c.error) << c.name;
    EXPECT_EQ(o.handled, c.error.empty()) << c.name;
    // Admission must leave the caller in the context and refusal must leave none, so later
    // handlers can rely on a present caller having passed the check.
    if (c.error.empty()) {
      EXPECT_EQ(o.user, "alice") << c.name;
      EXPECT_NE(o.role, "<none>") << c.name;
    } else {
      EXPECT_EQ(o.user, "<none>") << c.name;
      EXPECT_EQ(o.role, "<none>") << c.name;
    }
  }
  // The context gets the token's own role, not the one the rule asks for: the rule for this path
  // names executeadmin, yet the caller stays rootadmin.
  Outcome o = Bearer(kIps, Token(With(kAdmin, "roles", "rootadmin")));
  EXPECT_EQ(o.role, "rootadmin");
}
// The host-changing routes have no access rule of their own: a verified client certificate, or
// a "uauth" token of executeadmin or above, whatever the path.
TEST_F(TokenChecks, AdminTokenOrClientCertificate) {
  // A path missing from the rule table, so the ordinary access check would refuse it for everyone.
  // Admission here can come only from the certificate or from the role hierarchy.
  const std::string kEnable = "/api/v1/config/enablek3s";
  // The certificate is decided first, which is why a garbage token or too low a role next to it
  // does no harm. Without one, "sauth" is refused as a wrong type, although the access check takes
  // it on its own routes.
  struct Case {
    std::string name;
    bool cert;
    std::optional<std::string> token;
    std::string error;
  } cases[] = {
      {"certificate alone", true, std::nullopt, ""},
      {"certificate and a bad token", true, "garbage", ""},
      {"certificate and a readadmin token", true, Token(With(kAdmin, "roles", "readadmin")), ""},
      {"executeadmin", false, Token(kAdmin), ""},
      {"rootadmin", false, Token(With(kAdmin, "roles", "rootadmin")), ""},
      {"neither", false, std::nullopt, kFailed + "no token present in request"},
      {"expired", false, Token(kAdmin, -1s),
       kFailed + "token has invalid claims: token is expired"},
      {"sauth", false, Token(With(kAdmin, "type", "sauth")), kBadType},
      {"uref", false, Token(With(kAdmin, "type", "uref")), kBadType},
      {"readadmin", false, Token(With(kAdmin, "roles", "readadmin")), kDenied},
      {"server", false, Token(With(kAdmin, "roles", "server")), kDenied},
      {"no roles", false, Token(Without(kAdmin, "roles")), kDenied},
  };
  for (const auto& c : cases) {
    // A row without a token sends no header at all, rather than an empty one.
    rest::Request r =
        MakeRequest(kEnable, "", c.token ? "Bearer " + *c.token : "", c.token.has_value());
    r.client_cert_verified = c.cert;
    // Qualified because inside a TEST_F body the plain name would find the member
    // testing::Test::Run before the helper above.
    Outcome o = qjwtclient::Run(
        ValidateAdminTokenOrClientCert(qjwt::KeyStoreCertificate, "executeadmin"), std::move(r));
    EXPECT_EQ(o.error, c.error) << c.name;
    EXPECT_EQ(o.handled, c.error.empty()) << c.name;
    // The user is compared only where a token was the reason for admission; a certificate row may
    // carry no token to take a name from.
    if (!c.cert && c.error.empty()) {
      EXPECT_EQ(o.user, "alice") << c.name;
    }
  }
}

// A type is accepted only on its own kind of path: the same "sref" token passes under "/auth/srv/"
// and fails on the user refresh route. The last two rows put a matching path into the query, where
// it must have no effect.
TEST_F(TokenChecks, RefreshCheckDecidesOnTheTypeAndThePath) {
  // Neither set of claims has "roles", since the refresh check decides without them.
  const Claims uref = {{"sub", "alice"}, {"type", "uref"}};
  const Claims sref = {{"sub", "srv"}, {"type", "sref"}};
  struct Case {
    std::string name, path, query, token, error;
  } cases[] = {
      {"uref", kRefreshAuth, "", Token(uref), ""},
      {"uref on the other route", "/api/v1/config/refreshrefreshtoken", "", Token(uref), ""},
      {"uref on a user path", "/api/v1/auth/user/refauthtkn", "", Token(uref), ""},
      {"sref on a server path", "/api/v1/auth/srv/refreftkn", "", Token(sref), ""},
      {"uauth", kRefreshAuth, "", Token(kAdmin), kBadType},
      {"sref on a user path", kRefreshAuth, "", Token(sref), kBadType},
      {"no type", kRefreshAuth, "", Token(Without(uref, "type")), kBadType},
      {"type a list", kRefreshAuth, "", Token(With(uref, "type", {"uref"})), kBadType},
      {"expired uref", kRefreshAuth, "", Token(uref, -1s),
       kFailed + "token has invalid claims: token is expired"},
      // The query never decides which kind of token a path takes.
      {"sref with a server path in the query", kRefreshAuth, "next=/auth/srv/", Token(sref),
       kBadType},
      {"uref with a user path in the query", "/api/v1/other", "x=config/refreshauthtoken",
       Token(uref), kBadType},
  };
  for (const auto& c : cases) {
    Outcome o = Refresh(MakeRequest(c.path, c.query, "Bearer " + c.token, true));
    EXPECT_EQ(o.error, c.error) << c.name;
    EXPECT_EQ(o.handled, c.error.empty()) << c.name;
    // Expected on success too: unlike the access check, the refresh check puts no caller into the
    // context.
    EXPECT_EQ(o.user, "<none>") << c.name;
    EXPECT_EQ(o.role, "<none>") << c.name;
  }
}

// Uses a valid token with too low a role, so the request gets as far as the claims log line before
// it is refused.
TEST_F(TokenChecks, LogsTheRequestWithoutItsToken) {
  qeltest::LogCapture capture;
  const std::string t = Token(With(kAdmin, "roles", "readadmin"));
  Outcome o = Access(MakeRequest(kIps, "a=1&access_token=" + t + "&b=2"));
  const std::string log = capture.Text();
  EXPECT_EQ(o.error, kDenied);
  // Searches for the signature, the segment after the last dot, since the claims are logged in
  // decoded form anyway.
  EXPECT_EQ(log.find(t.substr(t.rfind('.') + 1)), std::string::npos) << log;
  EXPECT_EQ(log.find("access_token"), std::string::npos) << log;
  // The argument goes together with its separator: "a=1&access_token=...&b=2" is logged as
  // "a=1&b=2", with the neighbours and their order kept.
  EXPECT_NE(log.find("/api/v1/config/ips?a=1&b=2"), std::string::npos) << log;
  EXPECT_NE(log.find("The claims is /api/v1/config/ips?a=1&b=2, map["), std::string::npos) << log;
}

// A suite of its own, so the fixture does not load the store. The reset makes the result
// independent of the tests that ran before.
TEST(TokenChecksUnloaded, FailWhileTheStoreIsEmpty) {
  qjwt::ResetForTest();
  Outcome o = Bearer(kIps, "a.b.c");
  EXPECT_FALSE(o.handled);
  // The text appears twice because the error and its cause say the same. The malformed "a.b.c" is
  // not mentioned: the lookup of the store fails before any parsing.
  EXPECT_EQ(o.error, kFailed + "ErrInitFailed: keystore not initialized, keystore not initialized");
}

// Takes any JSON value, so rows can pass a null, a number or a list where a role name belongs.
Claims Role(nlohmann::json role) { return {{"roles", std::move(role)}}; }

// The path is compared as sent: letter case counts and "%69ps" is not decoded to "ips". One slash
// at the very end is tolerated, but two are not, nor is a slash followed by a query. "roles" is
// one name, so a comma-separated pair matches nothing. The server role stands apart from the admin
// roles: a server rule refuses even rootadmin, and an admin rule refuses server.
TEST(ValidateAuthorization, MatchesPathsAsTheRulesSay) {
  struct Case {
    std::string url;
    Claims claims;
    bool allowed;
  } cases[] = {
      {kIps, Role("executeadmin"), true},
      {kIps, Role("rootadmin"), true},
      {kIps, Role("readadmin"), false},
      {kIps, Role("server"), false},
      {kIps + "?a=1&b=2", Role("executeadmin"), true},
      {kIps + "?", Role("executeadmin"), true},
      {kIps + "/", Role("executeadmin"), true},
      {kIps + "//", Role("rootadmin"), false},
      {kIps + "/?a=1", Role("rootadmin"), false},
      {kIps + "/more", Role("rootadmin"), false},
      {"/api/v1/config/validateldapcreds", Role("rootadmin"), false},
      {"/API/v1/config/ips", Role("rootadmin"), false},
      {"/api/v1/config/%69ps", Role("rootadmin"), false},
      {"ips", Role("rootadmin"), false},
      {"", Role("rootadmin"), false},
      {kIps, Role("ExecuteAdmin"), false},
      {kIps, Role("executeadmin,rootadmin"), false},
      {kIps, Role({"executeadmin"}), false},
      {kIps, Role(nullptr), false},
      {kIps, Role(1), false},
      {kIps, {}, false},
      // Rows of the product's other services.
      {"/api/v1/mgmt/login", Role("readadmin"), true},
      {"/api/v1/mgmt/login", Role("server"), false},
      {"/api/v1/objects/delete", Role("server"), true},
      {"/api/v1/objects/delete", Role("rootadmin"), false},
      {"/api/v1/auth/user/addrole", Role("executeadmin"), false},
      {"/api/v1/auth/user/addrole", Role("rootadmin"), true},
      {"/report/isaggregatoralive", Role("readadmin"), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ValidateAuthorization(c.url, c.claims), c.allowed) << c.url << " " << c.claims.size();
}

// Uses a table made up for the test, because every row of the real one has the flag "f" and so
// none reaches below its own path.
TEST(ValidateAuthorization, SubpathRulesReachOneSegmentDown) {
  // The first element says whether the rule also covers one further segment, the second names the
  // role. "/a/b/c" has no row, so "/a/b" with "t" decides; for "/a/b/c/d" the parent is "/a/b/c",
  // which has no row, and the answer is no. The short rule and the unknown role check that
  // incomplete rows admit nobody.
  const std::unordered_map<std::string, qjwt::AccessRule> rules = {
      {"/a/b", {"t", "readadmin"}},
      {"/a/b/own", {"f", "rootadmin"}},
      {"/x", {"t"}},
      {"/odd", {"f", "nosuchrole"}},
  };
  // The real hierarchy, which lets executeadmin pass where a rule asks for readadmin.
  const auto& hierarchy = qjwt::RoleHierarchy();
  struct Case {
    std::string url, role;
    bool allowed;
  } cases[] = {
      {"/a/b", "readadmin", true},
      {"/a/b/c", "readadmin", true},
      {"/a/b/c", "executeadmin", true},
      {"/a/b/c", "server", false},
      {"/a/b/c/", "readadmin", true},
      {"/a/b/c?q=1", "readadmin", true},
      {"/a/b/c/?q=1", "readadmin", false},
      {"/a/b/c/d", "readadmin", false},
      {"/a/b/own", "readadmin", false},  // its own rule alone decides
      {"/a/b/own", "rootadmin", true},
      {"/x/y", "rootadmin", false},  // a rule without roles admits nobody
      {"/odd", "rootadmin", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::Authorize(c.url, Role(c.role), rules, hierarchy), c.allowed)
        << c.url << " " << c.role;
}

TEST(AccessRules, HoldEveryRowOfTheTable) {
  const auto& rules = qjwt::AccessRules();
  // The total agrees with the counts per role below: 93 + 75 + 41 + 19 = 228. A row added to the
  // table or moved to another role needs both places changed.
  EXPECT_EQ(rules.size(), 228u);
  std::map<std::string, int> by_role;
  for (const auto& [key, rule] : rules) {
    // Stops the test here, since the lines below index both elements.
    ASSERT_EQ(rule.size(), 2u) << key;
    EXPECT_EQ(rule[0], "f") << key;
    ++by_role[rule[1]];
  }
  EXPECT_EQ(by_role,
            (std::map<std::string, int>{
                {"readadmin", 93}, {"executeadmin", 75}, {"server", 41}, {"rootadmin", 19}}));

  // clang-format off
  const char* own[] = {
      "configdependency", "validatecerts", "validatedependency", "configureqel",
      "loaddockerimages", "startqelservices", "getlocalip", "getqelconfiguration",
      "createchaincerts", "createservercerts", "restartservice", "enabledisableservice",
      "checkservicestatus", "qelconfigstatus", "qeldetailedconfigstatus", "qelconfigupdate",
      "initializekeysanddb", "getservercertsfromqel", "updatescaleconfig", "setdatascaleconfig",
      "runactivatescript", "rundockersubnetscript", "runactivatehascript", "healthcheck",
      "autofix", "ldapattribute", "updatedbcreds", "updatedbconnparam", "checkinfranodes", "ips",
      "updateprefixpath", "updateprefixpathinzk", "doespathexist"};
  // clang-format on
  for (const char* name : own) {
    std::string key = std::string("/api/v1/config/") + name;
    // Must hold before `at`, which would throw for a missing key.
    ASSERT_TRUE(rules.contains(key)) << key;
    EXPECT_EQ(rules.at(key)[1], "executeadmin") << key;
  }
  // These must stay out of the table. A path without a row is refused for every role, so such a
  // route depends on a check other than the access rules.
  for (const char* name :
       {"validateldapcreds", "registerscalewithqel", "refreshauthtoken", "refreshrefreshtoken",
        "preparefork3sha", "leaveswarmactivatek3s", "enablek3s", "startk3s", "isdatamigrated"})
    EXPECT_FALSE(rules.contains(std::string("/api/v1/config/") + name)) << name;
}

// Walks one directory through the stages of a load: no file, no PEM block, a PEM block of the
// wrong structure, and at last the PKCS #1 form. The order matters, because a key kept by an early
// success would spoil the null check after the failures.
TEST(InitPublicKey, KeepsTheKeyOrTheReadError) {
  qjwt::testing::TempDir dir;
  auto key = qjwt::testing::NewRsaKey();
  // Turns a null error into text, so a load that succeeds unexpectedly shows up as a readable
  // mismatch.
  auto code = [](const platform::Err& err) { return err ? err->Error() : "<nil>"; };

  EXPECT_EQ(code(InitPublicKey(dir.path().string())),
            "ErrConfigWriteFailed: Failed to read public key, open " + (dir / "epublickey.pem") +
                ": no such file or directory");
  qjwt::testing::WriteText(dir / "epublickey.pem", "nothing\n");
  EXPECT_EQ(code(InitPublicKey(dir.path().string())),
            "ErrConfigWriteFailed: Failed to decode public key");
  qjwt::testing::WriteText(dir / "epublickey.pem", qjwt::testing::SpkiPublicPem(key.get()));
  // Searching backwards from position 0 tests for a prefix only; the rest of the text is the
  // parser's own reason and is left open.
  EXPECT_EQ(code(InitPublicKey(dir.path().string()))
                .rfind("ErrConfigWriteFailed: Failed to parse public key", 0),
            0u);
  // None of the three failures may leave a key behind.
  EXPECT_EQ(VerifyKey(), nullptr);

  qjwt::testing::WriteText(dir / "epublickey.pem", qjwt::testing::Pkcs1PublicPem(key.get()));
  EXPECT_EQ(InitPublicKey(dir.path().string()), nullptr);
  ASSERT_NE(VerifyKey(), nullptr);
  // Compared with 1 exactly, because EVP_PKEY_eq reports a mismatch as 0 and keys it cannot
  // compare as a negative number, which would count as true.
  EXPECT_EQ(EVP_PKEY_eq(VerifyKey().get(), key.get()), 1);
}

}  // namespace
}  // namespace qjwtclient
