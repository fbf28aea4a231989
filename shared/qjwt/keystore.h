#pragma once

// The process-wide token key store: the RSA key pair with which the service signs its tokens
// (RS256) and verifies the tokens handed back to it (RS256, RS384, RS512).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/platform/text/error.h"
#include "shared/qjwt/token_fwd.h"

namespace qjwt {

// Kind of key store. Only KeyStoreCertificate is ever loaded: its verification key is the RSA
// public key of an X.509 certificate, its signing key an RSA private key (PKCS #1 or PKCS #8).
enum KeyStore : int {
  KeyStoreCertificate = 0,
  KeyStoreRSA = 1,
};

// Result of issuing a token; on failure token is empty and err is set.
struct IssuedToken {
  std::string token;
  int64_t issued_at = 0;   // Unix seconds
  int64_t expires_at = 0;  // Unix seconds
  platform::Err err;
};

// Result of validating a token. An expired but correctly signed token yields its claims with
// expired set and no error.
struct ValidatedToken {
  std::optional<Claims> claims;
  bool expired = false;
  platform::Err err;
};

class KeyStoreManager {
 public:
  virtual ~KeyStoreManager() = default;
  // The key callback of token verification: the verification key for a token whose method is
  // RS256, RS384 or RS512, otherwise "unexpected signing method: <alg>".
  virtual platform::Result<PublicKey> GetTokenKey(const Token& token) const = 0;
  // Signs a copy of claims plus "iss", "iat" and "exp" with RS256.
  virtual IssuedToken NewToken(const Claims& claims, std::chrono::nanoseconds lifetime) const = 0;
  virtual ValidatedToken ValidateToken(std::string_view token) const = 0;
  // Decodes and verifies a token with the store's key: Parse with GetTokenKey as the key
  // callback. A store may answer a token it has verified before, whose time claims still hold,
  // without verifying it again; such an answer carries the token's claims and method.
  virtual ParseResult Verify(std::string_view token) const;
  // Verify's answer for the check that every request makes: the claims are shared, not copied
  // (they are the store's own when it has verified the token before).
  struct Checked {
    std::shared_ptr<const Claims> claims;  // null unless valid
    bool valid = false;
    platform::Err err;
  };
  virtual Checked Check(std::string_view token) const;
  // Loads the pair: the public key from a certificate file, the private key from a key file.
  virtual platform::Err initKeyPair(const std::string& public_key_path,
                                    const std::string& private_key_path) = 0;
};

// Creates the store of the kind, puts it in that kind's slot and loads its key pair. Called once
// at start-up, before any request thread runs.
platform::Err InitializeByKeyPair(KeyStore kind, const std::string& public_key_path,
                                  const std::string& private_key_path);

// The store of the kind, or "ErrInitFailed" "keystore not initialized".
platform::Result<std::shared_ptr<const KeyStoreManager>> Instance(KeyStore kind);
// The same without a shared owner, for the check on every request: null when none is loaded.
// A store once loaded is kept for the life of the process, so the pointer stays valid.
const KeyStoreManager* CurrentStore(KeyStore kind);

IssuedToken NewToken(KeyStore kind, const Claims& claims, std::chrono::nanoseconds lifetime);
ValidatedToken ValidateToken(KeyStore kind, std::string_view token);

// The key-file readers: the RSA public key of the first PEM block's certificate, and the RSA
// private key of the first PEM block (PKCS #1, else PKCS #8). Encrypted keys fail, unprompted.
platform::Result<PublicKey> readPublicFromKeyFiles(KeyStore kind, const std::string& path);
platform::Result<PrivateKey> readPrivateFromKeyFiles(KeyStore kind, const std::string& path);

}  // namespace qjwt
