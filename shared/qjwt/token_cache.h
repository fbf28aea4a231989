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
#include <memory>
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
    std::shared_ptr<const Claims> claims;  // the kept ones, never changed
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
  // A token's last bytes are its signature's: they tell tokens apart as well as the whole text
  // does, which is compared on every hit anyway, and hashing them alone costs a tenth.
  struct Hash {
    using is_transparent = void;
    static constexpr std::size_t kTail = 64;
    std::size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>()(s.size() > kTail ? s.substr(s.size() - kTail) : s);
    }
  };
  struct Entry {
    std::shared_ptr<const Claims> claims;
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
