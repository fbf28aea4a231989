#pragma once

// The token types that interfaces pass along without looking inside (claims, keys, decoded
// tokens), declared without the JSON library, so that headers such as keystore.h and the
// token client's stay light. token.h defines them; a file that reads or builds claims includes it.

#include <openssl/types.h>

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace qjwt {

// Claim name -> JSON value. Decoded numbers are always doubles.
using Claims = std::map<std::string, nlohmann::json>;

using PublicKey = std::shared_ptr<EVP_PKEY>;
using PrivateKey = std::shared_ptr<EVP_PKEY>;

struct Token;
struct ParseResult;

}  // namespace qjwt
