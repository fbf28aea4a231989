#include "config/api/configrest/routes.h"

#include <gtest/gtest.h>

#include <set>

namespace configrest {
namespace {

TEST(RouteTableTest, NumberedPathsTokensAndChains) {
  const auto& table = RouteTable();
  ASSERT_EQ(table.size(), 42u);
  std::set<std::string_view> paths;
  int access = 0, refresh = 0, none = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    const RouteRow& row = table[i];
    EXPECT_EQ(row.number, static_cast<int>(i) + 1);
    EXPECT_TRUE(row.path.starts_with("/api/v1/config/")) << row.path;
    EXPECT_TRUE(row.handler) << row.path;
    paths.insert(row.path);
    access += row.token == TokenStep::kAccess;
    refresh += row.token == TokenStep::kRefresh;
    none += row.token == TokenStep::kNone;
    EXPECT_EQ(row.chain, row.number <= 15 ? ChainKind::kTraceOutside : ChainKind::kContextOutside);
  }
  EXPECT_EQ(paths.size(), 42u);
  EXPECT_EQ(access, 28);
  EXPECT_EQ(refresh, 2);
  EXPECT_EQ(none, 12);
  for (int n : {4, 12, 15, 16, 26, 27, 31, 38, 39, 40, 41, 42}) {
    EXPECT_EQ(table[n - 1].token, TokenStep::kNone) << n;
  }
  EXPECT_EQ(table[34].token, TokenStep::kRefresh);
  EXPECT_EQ(table[35].token, TokenStep::kRefresh);
}

TEST(RouteTableTest, ChainLengths) {
  EXPECT_EQ(ChainAdapters(TokenStep::kAccess, ChainKind::kTraceOutside).size(), 4u);
  EXPECT_EQ(ChainAdapters(TokenStep::kNone, ChainKind::kContextOutside).size(), 3u);
}

TEST(RouteTableTest, RoutesAreBuiltInTableOrder) {
  std::vector<rest::Route> routes = routesInit();
  ASSERT_EQ(routes.size(), 42u);
  EXPECT_EQ(routes[10].name, "RegisterScaleWithQEL");
  EXPECT_EQ(routes[10].pattern, "/api/v1/config/createservercerts");
  EXPECT_EQ(routes[11].name, "RegisterScaleWithQEL");
  for (const rest::Route& r : routes) EXPECT_EQ(r.method, "POST");
}

}  // namespace
}  // namespace configrest
