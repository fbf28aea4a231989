/*
 * Holds the loaded key store of each kind and signs and verifies tokens with it. A load reads the
 * certificate for verification and the private key for signing into a new store, and the free
 * functions then look the store up by kind and forward to it. Verification asks a cache of already
 * verified tokens first and parses only on a miss, with the key function deciding which signing
 * methods are accepted. A store is reachable in two ways: as a shared pointer that keeps it alive,
 * or as a plain pointer backed by a list that holds on to the loaded stores.
 */
#include "shared/qjwt/keystore.h"

#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "shared/platform/net/ossl.h"
#include "shared/platform/os/os.h"
#include "shared/qjwt/keystore_slots.h"
#include "shared/qjwt/pem.h"
#include "shared/qjwt/token_cache.h"
#include "shared/qlog/qlog.h"
#include "shared/vxterr/error.h"

namespace qjwt {

// Both arrays are indexed by the kind, so a kind must be checked before it is used here. The slots
// own their store; the second array holds the same store as a plain pointer, to be read without
// touching a reference count.
std::array<std::atomic<std::shared_ptr<KeyStoreManager>>, 2> detail::slots;
std::array<std::atomic<const KeyStoreManager*>, 2> detail::current{};

namespace {

using detail::current;
using detail::slots;
using vxterr::New;

void LogCrypt(const platform::Err& err) {
  qlog::LogFields lf{qlog::kModEncrypt, qlog::kOpCrypt, err};
  lf.Error(err);
}

// Never asks for a pass phrase: an encrypted key simply fails to parse.
int NoPassword(char*, int, int, void*) { return 0; }

// Decodes DER of the given structure ("type-specific" is PKCS #1, "PrivateKeyInfo" PKCS #8).
platform::PkeyPtr DecodePrivate(const std::string& der, const char* structure) {
  EVP_PKEY* pkey = nullptr;
  platform::DecoderCtxPtr dctx(OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, nullptr,
                                                             EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!dctx) return nullptr;
  OSSL_DECODER_CTX_set_pem_password_cb(dctx.get(), NoPassword, nullptr);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  // Takes over whatever key the decoder produced before the result is judged, so a key from a
  // decode that is then refused is still freed.
  platform::PkeyPtr owned;
  const bool decoded = OSSL_DECODER_from_data(dctx.get(), &p, &left) == 1;
  owned.reset(pkey);
  // Bytes left over after the structure count as a failure, so the input must be exactly one key.
  if (!decoded || left != 0) owned.reset();
  return owned;
}

// Accepts null, so callers can pass the result of a failed decode directly. A key restricted to
// RSA-PSS has another base id and is not accepted.
bool IsRsaKey(const EVP_PKEY* k) { return k != nullptr && EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA; }

class certificateKey final : public KeyStoreManager {
 public:
  platform::Result<PublicKey> GetTokenKey(const Token& token) const override {
    // The token names its own method, so only the RSA PKCS #1 v1.5 family gets the key. With
    // "HS256" the public key would otherwise serve as a shared secret that everybody knows.
    if (token.method == "RS256" || token.method == "RS384" || token.method == "RS512")
      return verifyKey;
    return platform::Fail(platform::NewError("unexpected signing method: " + token.method));
  }

  IssuedToken NewToken(const Claims& claims, std::chrono::nanoseconds lifetime) const override {
    using namespace std::chrono;
    const nanoseconds now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
    // A lifetime beyond the clock's range ends at the range's edge rather than wrapping.
    nanoseconds end;
    // The sum is tested by subtracting from the limit, because adding first would already
    // overflow. The largest end is 9223372036 in whole seconds.
    if (lifetime > nanoseconds::zero() && now > nanoseconds::max() - lifetime) {
      end = nanoseconds::max();
    } else if (lifetime < nanoseconds::zero() && now < nanoseconds::min() - lifetime) {
      end = nanoseconds::min();
    } else {
      end = now + lifetime;
    }
    IssuedToken out;
    out.issued_at = duration_cast<seconds>(now).count();
    // Both times are cut to whole seconds separately: issued at 10.2 s with a lifetime of 500 ms,
    // the end is 10.7 s and "exp" equals "iat" at 10.
    out.expires_at = duration_cast<seconds>(end).count();
    Claims all = claims;
    // Set after the copy, so these three replace whatever the caller passed under the same names.
    all["iss"] = "qel";
    all["iat"] = out.issued_at;
    all["exp"] = out.expires_at;
    auto signed_text = SignRS256(all, signKey);
    if (!signed_text) {
      out.err = New(vxterr::ErrInternalError, "Error while signing token", signed_text.error());
      return out;
    }
    out.token = std::move(*signed_text);
    return out;
  }

  ParseResult Verify(std::string_view token) const override {
    // Read once, so that the lookup, the parse and the insertion all judge expiry by the same
    // second.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    if (auto hit = verified_.Find(token, now)) {
      ParseResult r;
      r.token.raw = std::string(token);
      // Copied, because the cached claims are shared with other callers while the result here may
      // be changed or moved from.
      r.token.claims = *hit->claims;
      r.token.method = std::move(hit->method);
      r.token.valid = true;
      r.claims_decoded = true;
      return r;
    }
    ParseResult r = Parse(
        token, [this](const Token& t) { return GetTokenKey(t); }, now);
    // Only accepted tokens are kept; a refused one is parsed again each time it comes.
    if (!r.err && r.token.valid) verified_.Add(token, r.token.claims, r.token.method, now);
    return r;
  }

  Checked Check(std::string_view token) const override {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Hands out the cached claims by shared pointer, which spares the copy that Verify makes on a
    // hit.
    if (auto hit = verified_.Find(token, now))
      return Checked{std::move(hit->claims), true, nullptr};
    return KeyStoreManager::Check(token);  // through Verify, which keeps it
  }

  ValidatedToken ValidateToken(std::string_view token) const override {
    ValidatedToken out;
    ParseResult r = Verify(token);
    if (r.err) {
      const auto* te = dynamic_cast<const TokenError*>(r.err.get());
      // An expired token is reported through the flag with the claims filled in and no error, so a
      // caller must look at `expired` as well as `err`. Any other failure, or one without decoded
      // claims, becomes an error.
      if (te != nullptr && te->expired() && r.claims_decoded) {
        out.claims = std::move(r.token.claims);
        out.expired = true;
        return out;
      }
      out.err = New(vxterr::ErrTokenInvalidOrExpired, "ValidateToken failed", r.err);
      return out;
    }
    if (!r.token.valid) {
      out.err = New(vxterr::ErrTokenInvalidOrExpired, "Token not valid",
                    platform::NewError("Invalid token"));
      return out;
    }
    out.claims = std::move(r.token.claims);
    return out;
  }

  platform::Err initKeyPair(const std::string& public_key_path,
                            const std::string& private_key_path) override {
    verified_.Clear();  // verified with the key being replaced
    auto pub = readPublicFromKeyFiles(KeyStoreCertificate, public_key_path);
    // The load ends at the first failure. If only the private key fails, the public key read
    // before it stays in place and the signing key is unchanged.
    if (!pub) return pub.error();
    verifyKey = std::move(*pub);
    auto priv = readPrivateFromKeyFiles(KeyStoreCertificate, private_key_path);
    if (!priv) return priv.error();
    signKey = std::move(*priv);
    return nullptr;
  }

 private:
  PublicKey verifyKey;
  PrivateKey signKey;
  // The store's own: a new key store starts with none.
  mutable VerifiedTokens verified_;
};

// Every store ever loaded, so that CurrentStore's pointers never dangle.
std::mutex kept_mu;
std::vector<std::shared_ptr<KeyStoreManager>> kept;

platform::Err NotInitialized() {
  return New(vxterr::ErrInitFailed, "keystore not initialized",
             platform::NewError("keystore not initialized"));
}

}  // namespace

ParseResult KeyStoreManager::Verify(std::string_view token) const {
  return Parse(token, [this](const Token& t) { return GetTokenKey(t); });
}

KeyStoreManager::Checked KeyStoreManager::Check(std::string_view token) const {
  ParseResult r = Verify(token);
  Checked out;
  out.valid = r.token.valid;
  out.err = std::move(r.err);
  // Claims are present only for a token that passed; in all other results the pointer stays null.
  if (!out.err && out.valid) out.claims = std::make_shared<const Claims>(std::move(r.token.claims));
  return out;
}

platform::Err InitializeByKeyPair(KeyStore kind, const std::string& public_key_path,
                                  const std::string& private_key_path) {
  if (kind != KeyStoreCertificate) return New(vxterr::ErrInitFailed, "keystore kind not supported");
  auto store = std::make_shared<certificateKey>();
  {
    std::lock_guard lock(kept_mu);
    // Entered in the list before it is published, so the plain pointer has a lasting owner from
    // the moment it can be read.
    kept.push_back(store);
  }
  slots[kind].store(store);
  current[kind].store(store.get(), std::memory_order_release);
  return store->initKeyPair(public_key_path, private_key_path);
}

platform::Result<std::shared_ptr<const KeyStoreManager>> Instance(KeyStore kind) {
  std::shared_ptr<KeyStoreManager> store;
  // Keeps an unknown kind from indexing past the two slots; it gets the same error as a kind that
  // was never loaded.
  if (kind == KeyStoreCertificate || kind == KeyStoreRSA) store = slots[kind].load();
  if (!store) return platform::Fail(NotInitialized());
  return store;
}

IssuedToken NewToken(KeyStore kind, const Claims& claims, std::chrono::nanoseconds lifetime) {
  auto store = Instance(kind);
  if (!store) {
    IssuedToken out;
    out.err = store.error();
    return out;
  }
  // The local shared pointer keeps the store alive through the call, even if another load replaces
  // the slot meanwhile.
  return (*store)->NewToken(claims, lifetime);
}

ValidatedToken ValidateToken(KeyStore kind, std::string_view token) {
  auto store = Instance(kind);
  if (!store) {
    ValidatedToken out;
    out.err = store.error();
    return out;
  }
  return (*store)->ValidateToken(token);
}

platform::Result<PublicKey> readPublicFromKeyFiles(KeyStore, const std::string& path) {
  auto content = platform::ReadFile(path);
  if (!content) {
    auto err = New(vxterr::ErrConfigWriteFailed, "Failed to read public key", content.error());
    LogCrypt(err);
    return platform::Fail(err);
  }
  auto der = FirstPemBlock(*content);
  if (!der) {
    auto err = New(vxterr::ErrConfigWriteFailed, "Failed to decode public key");
    LogCrypt(err);
    return platform::Fail(err);
  }
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  platform::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  // d2i_X509 moves `p` past what it read, so `p` short of the end means trailing bytes, which are
  // refused like a malformed certificate.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
    return platform::Fail(New(vxterr::ErrConfigReadFailed,
                              "Error while parsing the certificate from " + path,
                              platform::NewError("x509: malformed certificate")));
  }
  // Returns a reference of its own, so the key outlives the certificate freed at the end of the
  // function.
  platform::PkeyPtr key(X509_get_pubkey(cert.get()));
  if (!IsRsaKey(key.get())) {
    return platform::Fail(New(vxterr::ErrConfigReadFailed,
                              "The certificate in " + path + " holds no RSA public key"));
  }
  return PublicKey(std::move(key));
}

platform::Result<PrivateKey> readPrivateFromKeyFiles(KeyStore, const std::string& path) {
  auto content = platform::ReadFile(path);
  if (!content) {
    auto err = New(vxterr::ErrConfigWriteFailed, "Failed to read private key", content.error());
    LogCrypt(err);
    return platform::Fail(err);
  }
  auto parse_failed = [&](const std::string& why) {
    return platform::Fail(New(vxterr::ErrConfigReadFailed,
                              "Error while parsing the private key information from file " + path,
                              platform::NewError(why)));
  };
  auto der = FirstPemBlock(*content);
  if (!der) return parse_failed("no PEM block found");
  // Remembers that something decoded but was not RSA, such as an EC key, so the final error can
  // tell a wrong kind of key from unreadable data.
  bool other_kind = false;
  // The structure is found by trial, PKCS #1 first and then PKCS #8, and the first RSA key ends
  // the search.
  for (const char* structure : {"type-specific", "PrivateKeyInfo"}) {
    platform::PkeyPtr key = DecodePrivate(*der, structure);
    if (IsRsaKey(key.get())) return PrivateKey(std::move(key));
    other_kind = other_kind || key != nullptr;
  }
  return parse_failed(other_kind ? "x509: not an RSA private key"
                                 : "x509: failed to parse private key");
}

const KeyStoreManager* CurrentStore(KeyStore kind) {
  if (kind != KeyStoreCertificate && kind != KeyStoreRSA) return nullptr;
  // Pairs with the release store of the load, so a reader that sees the pointer also sees the
  // constructed object. Null means that nothing has been loaded for the kind.
  return current[kind].load(std::memory_order_acquire);
}

}  // namespace qjwt
