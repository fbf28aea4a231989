#include "config/api/configrest/routes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "microservices/common/api/listener/url.h"
#include "shared/qjwt/access_rules.h"
#include "shared/qjwt/client/client.h"
#include "shared/qjwt/token.h"

namespace configrest {
namespace {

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
    access += row.token == TokenStep::kAccess;
    refresh += row.token == TokenStep::kRefresh;
    none += row.token == TokenStep::kNone;
    admin_or_cert += row.token == TokenStep::kAdminOrCert;
    EXPECT_EQ(row.chain, row.number <= 15 ? ChainKind::kTraceOutside : ChainKind::kContextOutside);
  }
  EXPECT_EQ(paths.size(), 42u);
  EXPECT_EQ(access, 28);
  EXPECT_EQ(refresh, 2);
  EXPECT_EQ(none, 7);
  EXPECT_EQ(admin_or_cert, 5);
  for (int n : {4, 12, 15, 16, 26, 31, 42}) {
    EXPECT_EQ(table[n - 1].token, TokenStep::kNone) << n;
  }
  for (int n : {27, 38, 39, 40, 41}) {
    EXPECT_EQ(table[n - 1].token, TokenStep::kAdminOrCert) << n;
  }
  EXPECT_EQ(table[34].token, TokenStep::kRefresh);
  EXPECT_EQ(table[35].token, TokenStep::kRefresh);
}

TEST(RouteTableTest, ChainLengths) {
  EXPECT_EQ(ChainAdapters(TokenStep::kAccess, ChainKind::kTraceOutside).size(), 4u);
  EXPECT_EQ(ChainAdapters(TokenStep::kNone, ChainKind::kContextOutside).size(), 3u);
  EXPECT_EQ(ChainAdapters(TokenStep::kAdminOrCert, ChainKind::kContextOutside).size(), 4u);
}

TEST(RouteTableTest, RoutesAreBuiltInTableOrder) {
  std::vector<rest::Route> routes = routesInit();
  ASSERT_EQ(routes.size(), 42u);
  EXPECT_EQ(routes[10].name, "RegisterScaleWithQEL");
  EXPECT_EQ(routes[10].pattern, "/api/v1/config/createservercerts");
  EXPECT_EQ(routes[11].name, "RegisterScaleWithQEL");
  for (const rest::Route& r : routes) EXPECT_EQ(r.method, "POST");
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

// A route whose path has no access rule would answer 401 to every caller.
TEST(RouteTableTest, EveryAccessTokenRouteHasAnAccessRule) {
  for (const RouteRow& row : RouteTable()) {
    if (row.token != TokenStep::kAccess) continue;
    EXPECT_FALSE(AdmittedRoles(row.path).empty()) << row.number << " " << row.path;
  }
  // The same question about a mistyped path gets no role at all.
  EXPECT_TRUE(AdmittedRoles("/api/v1/config/configureqe").empty());
}

}  // namespace
}  // namespace configrest
