/*
 * Checks the cache with made-up token texts, since it never verifies signatures itself. One test
 * follows a single entry through lookups at chosen times, the other covers what Add refuses and
 * how eviction bounds the size.
 */
#include "shared/qjwt/token_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace qjwt {
namespace {

TEST(VerifiedTokensTest, AHitNeedsTheWholeTextAndTimeClaimsThatStillHold) {
  struct Case {
    const char* name;
    Claims claims;
    int64_t verified_at;
    int64_t asked_at;
    bool hit;
    bool kept;  // still there afterwards
  };
  const Case cases[] = {
      {"no time claims", {{"sub", "a"}}, 100, 1'000'000, true, true},
      {"before exp", {{"exp", 200.0}}, 100, 199, true, true},
      {"at exp", {{"exp", 200.0}}, 100, 200, false, false},
      {"after exp", {{"exp", 200.0}}, 100, 5000, false, false},
      {"fraction of exp dropped", {{"exp", 200.9}}, 100, 200, false, false},
      {"nbf passed", {{"nbf", 50.0}, {"exp", 200.0}}, 100, 150, true, true},
      {"clock back before nbf", {{"nbf", 50.0}}, 100, 40, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerifiedTokens cache;
    cache.Add("h.p.s", c.claims, "RS256", c.verified_at);
    ASSERT_EQ(cache.size(), 1u);
    // Near misses, one text shorter and one longer, must not find the entry.
    EXPECT_FALSE(cache.Find("h.p.", c.asked_at));
    EXPECT_FALSE(cache.Find("h.p.s2", c.asked_at));
    auto hit = cache.Find("h.p.s", c.asked_at);
    EXPECT_EQ(hit.has_value(), c.hit);
    if (hit) {
      EXPECT_EQ(*hit->claims, c.claims);
      EXPECT_EQ(hit->method, "RS256");
    }
    // Tells an expired entry, which the lookup drops, from one that is merely not valid yet.
    EXPECT_EQ(cache.size(), c.kept ? 1u : 0u);
  }
}

TEST(VerifiedTokensTest, KeepsOnlyWhatHoldsAndStaysBounded) {
  VerifiedTokens cache(64);
  cache.Add("expired", {{"exp", 10.0}}, "RS256", 20);
  cache.Add("not yet", {{"nbf", 30.0}}, "RS256", 20);
  cache.Add("bad exp", {{"exp", "soon"}}, "RS256", 20);
  EXPECT_EQ(cache.size(), 0u);
  // These tokens have no "exp", so the sweep for expired ones frees nothing and each full shard of
  // four must give up an entry.
  for (int i = 0; i < 1000; ++i) cache.Add("t" + std::to_string(i), {{"i", i}}, "RS256", 20);
  EXPECT_LE(cache.size(), 64u);
  EXPECT_GT(cache.size(), 0u);
  cache.Clear();
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace qjwt
