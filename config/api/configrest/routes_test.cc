#include "config/api/configrest/routes.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "microservices/common/api/listener/url.h"
#include "shared/qjwt/access_rules.h"
#include "shared/qjwt/client/client.h"
#include "shared/qjwt/token.h"

namespace configrest {
namespace {

using enum Credential;

// Whether the route's chain checks a token of any kind.
bool ChecksToken(const RouteRow& row) {
  return row.credential == kAccess || row.credential == kRefresh || row.credential == kAdminOrCert;
}

TEST(RouteTableTest, NumberedPathsTokensAndChains) {
  const auto& table = RouteTable();
  ASSERT_EQ(table.size(), 42u);
  std::set<std::string_view> paths;
  int access = 0, refresh = 0, none = 0, admin_or_cert = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    const RouteRow& row = table[i];
    EXPECT_EQ(row.number, static_cast<int>(i) + 1);
    EXPECT_TRUE(row.path.starts_with("/api/v1/config/")) << row.path;
    EXPECT_TRUE(row.handler) << row.path;
    paths.insert(row.path);
    access += row.credential == kAccess;
    refresh += row.credential == kRefresh;
    none += !ChecksToken(row);
    admin_or_cert += row.credential == kAdminOrCert;
    EXPECT_EQ(row.chain, row.number <= 15 ? ChainKind::kTraceOutside : ChainKind::kContextOutside);
  }
  EXPECT_EQ(paths.size(), 42u);
  EXPECT_EQ(access, 28);
  EXPECT_EQ(refresh, 2);
  EXPECT_EQ(none, 7);
  EXPECT_EQ(admin_or_cert, 5);
  for (int n : {4, 12, 15, 16, 26, 31, 42}) {
    EXPECT_FALSE(ChecksToken(table[n - 1])) << n;
  }
  // Of those, the key exchange takes a verified client certificate in place of a token.
  for (const RouteRow& row : table) {
    EXPECT_EQ(row.credential == kClientCert, row.number == 12) << row.number;
  }
  for (int n : {27, 38, 39, 40, 41}) {
    EXPECT_EQ(table[n - 1].credential, kAdminOrCert) << n;
    EXPECT_EQ(table[n - 1].role, "executeadmin") << n;
  }
  EXPECT_EQ(table[34].credential, kRefresh);
  EXPECT_EQ(table[35].credential, kRefresh);
}

TEST(RouteTableTest, ChainLengths) {
  const auto& table = RouteTable();
  ASSERT_EQ(table[0].credential, kAccess);
  ASSERT_EQ(table[0].chain, ChainKind::kTraceOutside);
  EXPECT_EQ(ChainAdapters(table[0]).size(), 4u);
  ASSERT_EQ(table[15].credential, kNone);
  ASSERT_EQ(table[15].chain, ChainKind::kContextOutside);
  EXPECT_EQ(ChainAdapters(table[15]).size(), 3u);
  ASSERT_EQ(table[26].credential, kAdminOrCert);
  ASSERT_EQ(table[26].chain, ChainKind::kContextOutside);
  EXPECT_EQ(ChainAdapters(table[26]).size(), 4u);
  ASSERT_EQ(table[11].credential, kClientCert);
  EXPECT_EQ(ChainAdapters(table[11]).size(), 4u);
}

TEST(RouteTableTest, RoutesAreBuiltInTableOrder) {
  std::vector<rest::Route> routes = routesInit();
  ASSERT_EQ(routes.size(), 42u);
  EXPECT_EQ(routes[10].name, "RegisterScaleWithQEL");
  EXPECT_EQ(routes[10].pattern, "/api/v1/config/createservercerts");
  EXPECT_EQ(routes[11].name, "RegisterScaleWithQEL");
  for (const rest::Route& r : routes) EXPECT_EQ(r.method, "POST");
}

// The trace shows a form body only as its size on the routes whose request record holds a
// password, a key or a token (and on the two whose server addresses it keeps out as well): the
// records' own marks decide it.
TEST(RouteTableTest, TheTraceKeepsTheFormsOfSecretRecordsOut) {
  const std::set<int> want = {1, 3, 4, 5, 12, 19, 21, 29, 35, 36};
  std::set<int> got;
  for (const RouteRow& row : RouteTable()) {
    if (row.holds_secrets) got.insert(row.number);
  }
  EXPECT_EQ(got, want);
}

// The token-free routes share the capped slots, and of those the directory login holds at most
// a part; every other route takes any slot.
TEST(RouteTableTest, SlotKinds) {
  std::map<int, rest::SlotKind> got;
  for (const RouteRow& row : RouteTable()) got[row.number] = RouteSlotKind(row);
  for (const auto& [number, kind] : got) {
    rest::SlotKind want = rest::SlotKind::kAny;
    if (number == 4) {
      want = rest::SlotKind::kCappedPart;
    } else if (number == 12 || number == 15 || number == 16 || number == 26 || number == 31 ||
               number == 42) {
      want = rest::SlotKind::kCapped;
    }
    EXPECT_EQ(kind, want) << number;
  }
}

// The health and repair calls wait for a shared run; a repair call that its credential would
// refuse joins none.
TEST(RouteTableTest, SharedRuns) {
  std::set<int> awaiting;
  for (const RouteRow& row : RouteTable()) {
    if (row.await != nullptr) awaiting.insert(row.number);
  }
  EXPECT_EQ(awaiting, (std::set<int>{26, 27}));
  rest::Request anyone;
  anyone.method = "POST";
  anyone.target = anyone.path = "/api/v1/config/autofix";
  EXPECT_EQ(AwaitedRun(RouteTable()[26], anyone), nullptr);
  rest::Request peer = anyone;
  peer.client_cert_verified = true;
  EXPECT_NE(AwaitedRun(RouteTable()[26], peer), nullptr);
  EXPECT_EQ(AwaitedRun(RouteTable()[0], peer), nullptr);
}

// The caller roles that the access rules admit for a POST to the path, decided the way the
// access-token check decides: on the request's URL text, through the role hierarchy.
std::set<std::string> AdmittedRoles(std::string_view path) {
  rest::Request r;
  r.method = "POST";
  r.target = r.path = std::string(path);
  const std::string url = rest::RequestURL(r).String();
  std::set<std::string> admitted;
  for (const auto& [role, satisfied_by] : qjwt::RoleHierarchy()) {
    qjwt::Claims claims;
    claims["roles"] = role;
    if (qjwtclient::ValidateAuthorization(url, claims)) admitted.insert(role);
  }
  return admitted;
}

// A route whose path has no access rule would answer 401 to every caller; one whose rule names
// another role than its row admits other callers than the row says.
TEST(RouteTableTest, EveryAccessTokenRouteHasAnAccessRule) {
  for (const RouteRow& row : RouteTable()) {
    if (row.credential != kAccess) continue;
    EXPECT_FALSE(AdmittedRoles(row.path).empty()) << row.number << " " << row.path;
    const auto& satisfied_by = qjwt::RoleHierarchy().at(std::string(row.role));
    EXPECT_EQ(AdmittedRoles(row.path),
              std::set<std::string>(satisfied_by.begin(), satisfied_by.end()))
        << row.number << " " << row.path << " " << row.role;
  }
  // The same question about a mistyped path gets no role at all.
  EXPECT_TRUE(AdmittedRoles("/api/v1/config/configureqe").empty());
}

}  // namespace
}  // namespace configrest
