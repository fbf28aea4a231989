#pragma once

// Tokens whose signature and claims have been verified, kept by their whole text so that a
// token handed in again (a client sends the same one with every request) is not verified
// again. Only successful verifications are kept; the time claims are checked against the clock
// on every hit, and an entry goes once its token has expired. Bounded, and split into shards
// that each have a lock of their own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shared/qjwt/token.h"

namespace qjwt {

class VerifiedTokens {
 public:
  // capacity: the most tokens kept (spread over the shards).
  explicit VerifiedTokens(std::size_t capacity = 1024);

  struct Hit {
    Claims claims;
    std::string method;
  };
  // The claims and method of the token when it was verified before and its "exp" and "nbf"
  // still hold at now_unix; an expired entry is dropped.
  std::optional<Hit> Find(std::string_view token, int64_t now_unix);
  // Keeps a token that has just been verified at now_unix.
  void Add(std::string_view token, const Claims& claims, const std::string& method,
           int64_t now_unix);
  void Clear();
  std::size_t size();

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Entry {
    Claims claims;
    std::string method;
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> tokens;
  };
  static constexpr std::size_t kShards = 16;

  Shard& ShardOf(std::string_view token) { return shards_[Hash()(token) % kShards]; }

  std::size_t per_shard_;
  std::array<Shard, kShards> shards_;
};

}  // namespace qjwt
