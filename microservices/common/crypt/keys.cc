// Key-pair files, RSA-OAEP and AES-GCM: the primitives beneath the key state.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/buffer.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <initializer_list>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/internal.h"
#include "shared/platform/net/ossl.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/platform/text/format.h"
#include "shared/qjwt/pem.h"
#include "shared/qlog/qlog.h"
#include "shared/vxterr/error.h"

namespace qcrypt {

using platform::Err;
using platform::Fail;

namespace detail {
namespace {

bool SystemRandom(unsigned char* out, std::size_t n) {
  return n == 0 || RAND_bytes(out, static_cast<int>(n)) == 1;
}

std::atomic<RandomSource> random_source{&SystemRandom};

RsaKey Own(EVP_PKEY* k) { return RsaKey(platform::PkeyPtr(k)); }

// The reason of OpenSSL's last error, and the error queue emptied.
std::string OpenSslReason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

bool IsRsa(const EVP_PKEY* k) { return k != nullptr && EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA; }

// The ASN.1 header of a DER element as the platform's parser reads it.
struct Header {
  int cls = 0;
  int tag = 0;
  std::size_t length = 0;
  bool compound = false;
  std::size_t end = 0;  // offset behind the header
};

std::string SyntaxError(std::string_view msg) { return "asn1: syntax error: " + std::string(msg); }
std::string StructuralError(std::string_view msg) {
  return "asn1: structure error: " + std::string(msg);
}

// Reads the header of the element at the start of der; an error text when it is malformed.
std::optional<std::string> ReadHeader(std::string_view der, Header& h) {
  if (der.empty()) return SyntaxError("sequence truncated");
  std::size_t at = 0;
  auto b = static_cast<unsigned char>(der[at++]);
  h.cls = b >> 6;
  h.compound = (b & 0x20) != 0;
  h.tag = b & 0x1f;
  if (h.tag == 0x1f) {
    int tag = 0;
    for (int n = 0;; ++n) {
      if (at >= der.size()) return SyntaxError("truncated tag or length");
      if (n == 4) return StructuralError("base 128 integer too large");
      b = static_cast<unsigned char>(der[at++]);
      tag = (tag << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) break;
    }
    h.tag = tag;
    if (h.tag < 0x1f) return SyntaxError("non-minimal tag");
  }
  if (at >= der.size()) return SyntaxError("truncated tag or length");
  b = static_cast<unsigned char>(der[at++]);
  if ((b & 0x80) == 0) {
    h.length = b;
  } else {
    const int count = b & 0x7f;
    if (count == 0) return SyntaxError("indefinite length found (not DER)");
    h.length = 0;
    for (int i = 0; i < count; ++i) {
      if (at >= der.size()) return SyntaxError("truncated tag or length");
      if (h.length >= (1u << 23)) return StructuralError("length too large");
      h.length = (h.length << 8) | static_cast<unsigned char>(der[at++]);
      if (h.length == 0) return StructuralError("superfluous leading zeros in length");
    }
    if (h.length < 0x80) return StructuralError("non-minimal length");
  }
  h.end = at;
  return std::nullopt;
}

// The outer SEQUENCE of a PKCS #1 structure: the bytes of that one element, or the parse text.
// (Only the outer layer is told apart in the platform's words; an element that is a SEQUENCE
// but holds no key gets a general text.)
platform::Result<std::string_view> OuterSequence(std::string_view der, std::string_view type) {
  Header h;
  if (auto err = ReadHeader(der, h)) return Fail(platform::NewError(*err));
  if (h.cls != 0 || h.tag != 16 || !h.compound) {
    return Fail(platform::NewError(StructuralError(platform::Sprintf(
        "tags don't match (16 vs {class:%d tag:%d length:%d isCompound:%t}) "
        "{optional:false explicit:false application:false private:false defaultValue:<nil> "
        "tag:<nil> stringType:0 timeType:0 set:false omitEmpty:false} %s @%d",
        h.cls, h.tag, h.length, h.compound, type, h.end))));
  }
  if (h.length > der.size() - h.end) return Fail(platform::NewError(SyntaxError("data truncated")));
  return der.substr(0, h.end + h.length);
}

// Whether the INTEGER members of a SEQUENCE at the given positions are all above zero (DER
// integers are two's complement: a set top bit is negative). The element is well formed.
bool PositiveMembers(std::string_view element, std::initializer_list<int> positions) {
  Header outer;
  if (ReadHeader(element, outer)) return false;
  std::string_view rest = element.substr(outer.end, outer.length);
  for (int i = 0; !rest.empty(); ++i) {
    Header h;
    if (ReadHeader(rest, h) || h.length > rest.size() - h.end) return false;
    const std::string_view content = rest.substr(h.end, h.length);
    if (std::find(positions.begin(), positions.end(), i) != positions.end()) {
      if (h.cls != 0 || h.tag != 2 || content.empty()) return false;
      if ((static_cast<unsigned char>(content[0]) & 0x80) != 0) return false;
      if (content.find_first_not_of('\0') == std::string_view::npos) return false;
    }
    rest.remove_prefix(h.end + h.length);
  }
  return true;
}

// Never asks for a pass phrase.
int NoPassword(char*, int, int, void*) { return 0; }

platform::PkeyPtr Decode(std::string_view der, const char* structure, const char* type,
                         int selection) {
  EVP_PKEY* raw = nullptr;
  platform::DecoderCtxPtr dctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", structure, type, selection, nullptr, nullptr));
  if (!dctx) return nullptr;
  OSSL_DECODER_CTX_set_pem_password_cb(dctx.get(), NoPassword, nullptr);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t left = der.size();
  const bool decoded = OSSL_DECODER_from_data(dctx.get(), &p, &left) == 1;
  platform::PkeyPtr pkey(raw);
  if (!decoded || left != 0) pkey.reset();
  ERR_clear_error();
  return pkey;
}

}  // namespace

bool RandomBytes(unsigned char* out, std::size_t n) { return random_source.load()(out, n); }

void Wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

platform::Result<RsaKey> ParsePKCS1PublicKey(std::string_view der) {
  auto element = OuterSequence(der, "pkcs1PublicKey");
  if (!element) return Fail(element.error());
  const auto* p = reinterpret_cast<const unsigned char*>(element->data());
  RsaKey key = Own(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(element->size())));
  ERR_clear_error();
  if (key && p != reinterpret_cast<const unsigned char*>(element->data()) + element->size())
    key.reset();
  if (!key) {
    p = reinterpret_cast<const unsigned char*>(element->data());
    platform::PkeyPtr spki(d2i_PUBKEY(nullptr, &p, static_cast<long>(element->size())));
    ERR_clear_error();
    if (spki) {
      return Fail(platform::NewError(
          "x509: failed to parse public key (use ParsePKIXPublicKey instead for this key format)"));
    }
    return Fail(platform::NewError(StructuralError("invalid pkcs1PublicKey")));
  }
  if (element->size() != der.size()) return Fail(platform::NewError(SyntaxError("trailing data")));
  if (!PositiveMembers(*element, {0, 1})) {
    return Fail(platform::NewError("x509: public key contains zero or negative value"));
  }
  return key;
}

platform::Result<RsaKey> ParsePKCS1PrivateKey(std::string_view der) {
  auto element = OuterSequence(der, "pkcs1PrivateKey");
  if (!element) return Fail(element.error());
  if (element->size() != der.size()) return Fail(platform::NewError(SyntaxError("trailing data")));
  // OpenSSL's decoders take the other structures for a PKCS #1 key as well: tell them first
  // (they cannot be mistaken for each other).
  if (Decode(*element, "type-specific", "EC", EVP_PKEY_KEYPAIR)) {
    return Fail(platform::NewError(
        "x509: failed to parse private key (use ParseECPrivateKey instead for this key format)"));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(element->data());
  platform::Pkcs8InfoPtr p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(element->size())));
  ERR_clear_error();
  if (p8) {
    return Fail(platform::NewError(
        "x509: failed to parse private key (use ParsePKCS8PrivateKey instead for this key "
        "format)"));
  }
  RsaKey key(Decode(*element, "type-specific", "RSA", EVP_PKEY_KEYPAIR));
  if (!key) return Fail(platform::NewError(StructuralError("invalid pkcs1PrivateKey")));
  // version, n, e, d, p, q, ...
  if (!PositiveMembers(*element, {1, 3, 4, 5}))
    return Fail(platform::NewError("x509: private key contains zero or negative value"));
  return key;
}

platform::Result<std::string> OaepEncrypt(const RsaKey& public_key, std::string_view data) {
  if (!IsRsa(public_key.get()))
    return Fail(platform::NewError("crypto/rsa: missing public modulus"));
  const int size = EVP_PKEY_get_size(public_key.get());
  if (data.size() + 2 * 32 + 2 > static_cast<std::size_t>(size))
    return Fail(platform::NewError("crypto/rsa: message too long for RSA public key size"));
  platform::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(public_key.get(), nullptr));
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t out_len = out.size();
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Fail(platform::NewError("crypto/rsa: " + OpenSslReason("encryption error")));
  }
  out.resize(out_len);
  return out;
}

platform::Result<std::string> OaepDecrypt(const RsaKey& private_key, std::string_view data) {
  const Err failed = platform::NewError("crypto/rsa: decryption error");
  if (!IsRsa(private_key.get())) return Fail(failed);
  platform::PkeyCtxPtr ctx(EVP_PKEY_CTX_new(private_key.get(), nullptr));
  std::string out(static_cast<std::size_t>(EVP_PKEY_get_size(private_key.get())), '\0');
  std::size_t out_len = out.size();
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    ERR_clear_error();
    Wipe(out);
    return Fail(failed);
  }
  out.resize(out_len);
  return out;
}

}  // namespace detail

void SetRandomSource(RandomSource source) {
  detail::random_source.store(source != nullptr ? source : &detail::SystemRandom);
}

namespace {

constexpr std::string_view kPrivate = "private";
constexpr std::string_view kPublic = "public";

// A failure of this file: coded, logged at error level with the words ENCRYPT and CRYPT.
Err Logged(Err err) {
  qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt, err}.Error(err);
  return err;
}

platform::Result<RsaKey> ReadKeyFile(std::string_view dir, std::string_view kind,
                                     std::string_view file,
                                     platform::Result<RsaKey> (*parse)(std::string_view)) {
  const std::string path = finalPath(dir) + "/" + std::string(file);
  const std::string which = " " + std::string(kind) + " key";
  auto content = platform::ReadFile(path);
  if (!content) {
    return Fail(Logged(
        vxterr::New(vxterr::ErrConfigWriteFailed, "Failed to read" + which, content.error())));
  }
  auto der = qjwt::FirstPemBlock(*content);
  detail::Wipe(*content);
  if (!der)
    return Fail(Logged(vxterr::New(vxterr::ErrConfigWriteFailed, "Failed to decode" + which)));
  auto key = parse(*der);
  detail::Wipe(*der);
  if (!key) {
    return Fail(
        Logged(vxterr::New(vxterr::ErrConfigWriteFailed, "Failed to parse" + which, key.error())));
  }
  return key;
}

// One PEM block of the key's PKCS #1 DER.
platform::Result<std::string> Pem(const RsaKey& key, std::string_view kind) {
  if (!detail::IsRsa(key.get())) return Fail(platform::NewError("x509: unsupported key type"));
  unsigned char* der = nullptr;
  const int len =
      kind == kPrivate ? i2d_PrivateKey(key.get(), &der) : i2d_PublicKey(key.get(), &der);
  if (len <= 0)
    return Fail(platform::NewError("x509: " + detail::OpenSslReason("encoding failed")));
  const std::string type = kind == kPrivate ? "RSA PRIVATE KEY" : "RSA PUBLIC KEY";
  platform::BioPtr bio(BIO_new(BIO_s_mem()));
  const bool written = bio && PEM_write_bio(bio.get(), type.c_str(), "", der, len) > 0;
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  std::string out;
  if (written) {
    BUF_MEM* mem = nullptr;
    BIO_get_mem_ptr(bio.get(), &mem);
    out.assign(mem->data, mem->length);
    OPENSSL_cleanse(mem->data, mem->length);
  }
  if (!written) return Fail(platform::NewError("pem: " + detail::OpenSslReason("encoding failed")));
  return out;
}

// Encodes and writes one key file whole: a new file gets 0640, an existing one keeps its mode.
Err WriteKeyFile(const std::string& dir, const RsaKey& key, std::string_view kind,
                 std::string_view file) {
  const std::string which = " " + std::string(kind) + " key";
  auto pem = Pem(key, kind);
  if (!pem) {
    return Logged(
        vxterr::New(vxterr::ErrConfigWriteFailed, "Failed to encode" + which, pem.error()));
  }
  Err err = platform::WriteFileWhole(dir + "/" + std::string(file), *pem, 0640);
  detail::Wipe(*pem);
  if (err) return Logged(vxterr::New(vxterr::ErrConfigWriteFailed, "Failed to write" + which, err));
  return nullptr;
}

}  // namespace

std::string finalPath(std::string_view dir) {
  if (!dir.empty()) return std::string(dir);
  const std::string certs = platform::HostPath(platform::kCertsDir);
  struct stat st;
  if (::stat(certs.c_str(), &st) == 0) return certs;
  return platform::HostPath(platform::kFallbackCertsDir);
}

platform::Result<RsaKey> ReadPrivateFromKeyFiles(std::string_view dir) {
  return ReadKeyFile(dir, kPrivate, kPrivateKeyFile, detail::ParsePKCS1PrivateKey);
}

platform::Result<RsaKey> ReadPublicFromKeyFiles(std::string_view dir) {
  return ReadKeyFile(dir, kPublic, kPublicKeyFile, detail::ParsePKCS1PublicKey);
}

platform::Result<RsaKeyPair> GenerateRsaKeyPair() {
  auto failed = [](std::string reason) {
    return Fail(Logged(vxterr::New(vxterr::ErrCreateFailed, "Failed to generate rsa keys",
                                   platform::NewError("crypto/rsa: " + reason))));
  };
  platform::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return failed(detail::OpenSslReason("key generation failed"));
  }
  RsaKeyPair pair;
  pair.private_key = detail::Own(raw);
  // The public half as a key of its own, so the two can be handed around separately.
  auto pub = detail::PublicHalf(pair.private_key);
  if (!pub) return failed(platform::ErrorText(pub.error()));
  pair.public_key = std::move(*pub);
  return pair;
}

Err WriteKeystoFile(std::string_view dir, const RsaKey& private_key, const RsaKey& public_key) {
  const std::string base = finalPath(dir);
  if (Err err = WriteKeyFile(base, private_key, kPrivate, kPrivateKeyFile)) return err;
  return WriteKeyFile(base, public_key, kPublic, kPublicKeyFile);
}

Err GenerateAndWriteKeyPair(std::string_view dir) {
  auto pair = GenerateRsaKeyPair();
  if (!pair) return pair.error();
  return WriteKeystoFile(dir, pair->private_key, pair->public_key);
}

bool detail::IsPublicHalf(const RsaKey& public_key, const RsaKey& private_key) {
  const bool same = EVP_PKEY_eq(public_key.get(), private_key.get()) == 1;
  ERR_clear_error();
  return same;
}

platform::Result<RsaKey> detail::PublicHalf(const RsaKey& private_key) {
  unsigned char* der_raw = nullptr;
  const int len = i2d_PublicKey(private_key.get(), &der_raw);
  platform::OsslBytes der(der_raw);
  if (len <= 0) return Fail(platform::NewError(OpenSslReason("public key encoding failed")));
  return ParsePKCS1PublicKey(
      std::string_view(reinterpret_cast<const char*>(der.get()), static_cast<std::size_t>(len)));
}

Err detail::WritePublicHalf(std::string_view dir, const RsaKey& private_key, RsaKey* half) {
  auto pub = PublicHalf(private_key);
  if (!pub) {
    return Logged(
        vxterr::New(vxterr::ErrConfigWriteFailed, "Failed to encode public key", pub.error()));
  }
  *half = *pub;
  qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt}.Infof(
      "The public key file did not hold the public half of the private key: written again from "
      "the private key");
  return WriteKeyFile(finalPath(dir), *pub, kPublic, kPublicKeyFile);
}

Err EnsureKeyPair(std::string_view dir) {
  const std::string base = finalPath(dir);
  if (platform::Stat(base + "/" + std::string(kPrivateKeyFile))) {
    return GenerateAndWriteKeyPair(dir);
  }
  auto private_key = ReadPrivateFromKeyFiles(dir);
  if (!private_key) {
    qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt}.Infof(
        "The private key file cannot be read: a new key pair replaces the pair");
    return GenerateAndWriteKeyPair(dir);
  }
  if (auto public_key = ReadPublicFromKeyFiles(dir);
      public_key && detail::IsPublicHalf(*public_key, *private_key)) {
    return nullptr;
  }
  RsaKey half;
  return detail::WritePublicHalf(dir, *private_key, &half);
}

platform::Result<std::string> GenerateEncryptKey(uint16_t bits) {
  if (bits == 0) bits = 256;
  if (bits != 128 && bits != 256) {
    assert(false && "keysize");
    return Fail(vxterr::New(vxterr::ErrInternalError, "keysize"));
  }
  std::string key(bits / 8, '\0');
  if (!detail::RandomBytes(reinterpret_cast<unsigned char*>(key.data()), key.size())) {
    detail::Wipe(key);
    return std::string();
  }
  return key;
}

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// The AES-GCM cipher for the key's length, or the platform's key-size error.
platform::Result<const EVP_CIPHER*> GcmFor(std::string_view key) {
  switch (key.size()) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return Fail(platform::Errorf("crypto/aes: invalid key size %d", key.size()));
  }
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A buffer pointer that is valid even for an empty buffer.
unsigned char* Out(std::string& s) {
  static unsigned char none;
  return s.empty() ? &none : reinterpret_cast<unsigned char*>(s.data());
}

}  // namespace

platform::Result<std::string> EncryptGCM(std::string_view plaintext, std::string_view key) {
  auto log = qlog::LogFields{qlog::kModData, qlog::kOpCrypt};
  log.Debugf("Before Encrypt: %d\n", plaintext.size());
  log.Debugf("Key: %d\n", key.size());
  auto cipher = GcmFor(key);
  if (!cipher) return Fail(cipher.error());
  std::string blob(plaintext.size() + kTagSize + kNonceSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(blob.data()) + plaintext.size() + kTagSize;
  if (!detail::RandomBytes(nonce, kNonceSize))
    return Fail(platform::NewError("crypto/rand: the random source failed"));
  platform::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, Bytes(key), nonce) == 1 &&
      (plaintext.empty() || EVP_EncryptUpdate(ctx.get(), Out(blob), &n, Bytes(plaintext),
                                              static_cast<int>(plaintext.size())) == 1) &&
      EVP_EncryptFinal_ex(ctx.get(), Out(blob) + plaintext.size(), &n) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          Out(blob) + plaintext.size()) == 1;
  if (!ok) return Fail(platform::NewError("cipher: " + detail::OpenSslReason("sealing failed")));
  return blob;
}

platform::Result<std::string> DecryptGCM(std::string_view blob, std::string_view key) {
  auto log = qlog::LogFields{qlog::kModData, qlog::kOpCrypt};
  log.Debugf("Before Decrypt: %d\n", blob.size());
  log.Debugf("Key: %d\n", key.size());
  auto cipher = GcmFor(key);
  if (!cipher) return Fail(cipher.error());
  if (blob.size() < kTagSize) {
    return Fail(vxterr::New(vxterr::ErrInternalError, "Failed to decrypt, ciphertext too short"));
  }
  const Err auth = platform::NewError("cipher: message authentication failed");
  // The sealed part is everything before the nonce; shorter than a tag it cannot be genuine.
  if (blob.size() < kTagSize + kNonceSize) {
    log.Errorf("Failed to decrypt : %v\n", auth);
    return Fail(auth);
  }
  const std::string_view nonce = blob.substr(blob.size() - kNonceSize);
  const std::string_view sealed = blob.substr(0, blob.size() - kNonceSize);
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(ciphertext.size()));
  std::string plain(ciphertext.size(), '\0');
  platform::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, Bytes(key), Bytes(nonce)) == 1 &&
      (ciphertext.empty() || EVP_DecryptUpdate(ctx.get(), Out(plain), &n, Bytes(ciphertext),
                                               static_cast<int>(ciphertext.size())) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), Out(plain) + ciphertext.size(), &n) == 1;
  if (!ok) {
    ERR_clear_error();
    detail::Wipe(plain);
    log.Errorf("Failed to decrypt : %v\n", auth);
    return Fail(auth);
  }
  return plain;
}

}  // namespace qcrypt
