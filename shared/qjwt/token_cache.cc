/*
 * Spares callers a repeated signature check: Add stores a verified token, and Find looks it up by
 * its full text and judges its times anew. Both work on one shard under its lock; Clear and size
 * lock the shards in turn, so neither acts on all of them at one instant.
 */
#include "shared/qjwt/token_cache.h"

#include <algorithm>

namespace qjwt {

// 64 over 16 shards gives 4 each; a capacity below 16 still leaves one per shard.
VerifiedTokens::VerifiedTokens(std::size_t capacity)
    : per_shard_(std::max<std::size_t>(1, capacity / kShards)) {}

std::optional<VerifiedTokens::Hit> VerifiedTokens::Find(std::string_view token, int64_t now_unix) {
  Shard& shard = ShardOf(token);
  std::lock_guard lock(shard.mu);
  auto it = shard.tokens.find(token);
  if (it == shard.tokens.end()) return std::nullopt;
  switch (CheckTimeClaims(*it->second.claims, now_unix)) {
    case TimeClaimsState::kHold:
      return Hit{it->second.claims, it->second.method};
    case TimeClaimsState::kExpired:
      shard.tokens.erase(it);
      return std::nullopt;
    // Stays, since it can hold later, for instance after the clock was set back.
    case TimeClaimsState::kNotYet:
      return std::nullopt;
  }
  return std::nullopt;
}

void VerifiedTokens::Add(std::string_view token, const Claims& claims, const std::string& method,
                         int64_t now_unix) {
  if (CheckTimeClaims(claims, now_unix) != TimeClaimsState::kHold) return;
  Shard& shard = ShardOf(token);
  std::lock_guard lock(shard.mu);
  if (shard.tokens.size() >= per_shard_) {
    std::erase_if(shard.tokens, [now_unix](const auto& e) {
      return CheckTimeClaims(*e.second.claims, now_unix) == TimeClaimsState::kExpired;
    });
    // Still full: one entry makes room (the tokens a client keeps sending come back at once).
    if (shard.tokens.size() >= per_shard_) shard.tokens.erase(shard.tokens.begin());
  }
  // Hits handed out earlier share their claims, so replacing or erasing an entry leaves them
  // intact.
  shard.tokens.insert_or_assign(std::string(token),
                                Entry{std::make_shared<const Claims>(claims), method});
}

void VerifiedTokens::Clear() {
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    s.tokens.clear();
  }
}

std::size_t VerifiedTokens::size() {
  std::size_t n = 0;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.tokens.size();
  }
  return n;
}

}  // namespace qjwt
