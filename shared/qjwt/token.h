#pragma once

// JSON Web Tokens in the compact serialisation: base64url, the JSON of header and claims, and the
// RSASSA-PKCS1-v1_5 signatures the service uses.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shared/platform/text/error.h"
#include "shared/qjwt/token_fwd.h"

namespace qjwt {

// A token after decoding, before or after verification.
struct Token {
  std::string raw;
  nlohmann::json header;  // an object
  Claims claims;
  std::string method;     // the header's "alg"
  std::string signature;  // decoded bytes
  bool valid = false;
};

// Base64url without padding; decoding is strict (no "=", no other alphabet, no stray bits).
std::string Base64URLEncode(std::string_view data);
platform::Result<std::string> Base64URLDecode(std::string_view text);

// Verification key for a decoded token, or the reason it is refused.
using KeyFunc = std::function<platform::Result<PublicKey>(const Token&)>;

// A parse failure: "<kind>: <detail>". Expired tells an expiry failure from the others.
class TokenError final : public platform::ErrorValue {
 public:
  TokenError(std::string kind, std::string detail, bool expired = false)
      : kind_(std::move(kind)), detail_(std::move(detail)), expired_(expired) {}
  std::string Error() const override { return kind_ + ": " + detail_; }
  const std::string& kind() const { return kind_; }
  bool expired() const { return expired_; }

 private:
  std::string kind_;
  std::string detail_;
  bool expired_;
};

// The outcome of parsing: the token as far as it was decoded, and the failure, if any.
struct ParseResult {
  Token token;
  bool claims_decoded = false;
  platform::Err err;
};

// Where a token's time claims stand at a moment: both hold, "exp" has passed, or "nbf" has not
// come (a claim that is not a number counts as failed).
enum class TimeClaimsState { kHold, kExpired, kNotYet };
TimeClaimsState CheckTimeClaims(const Claims& claims, int64_t now_unix);

// Decodes, verifies the signature with the key from keyfunc, then checks "exp" and "nbf"
// against now_unix (no leeway).
ParseResult Parse(std::string_view text, const KeyFunc& keyfunc, int64_t now_unix);
// The same against the current time.
ParseResult Parse(std::string_view text, const KeyFunc& keyfunc);

// Header and claims written as every JSON map of the service: sorted keys, "<", ">", "&", U+2028
// and U+2029 escaped, no blanks.
platform::Result<std::string> EncodeJSON(const nlohmann::json& value);

// Signs header.claims with RS256 and appends the signature segment.
platform::Result<std::string> SignRS256(const Claims& claims, const PrivateKey& key);

}  // namespace qjwt
