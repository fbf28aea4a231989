#pragma once

// Test key material made on the fly: RSA and EC keys, self-signed certificates, PEM files in
// several forms, and raw JWS signing for tokens the service itself would never issue.

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "shared/platform/net/ossl.h"
#include "shared/qjwt/token.h"

namespace qjwt::testing {

inline std::shared_ptr<EVP_PKEY> OwnKey(EVP_PKEY* k) {
  if (k == nullptr) throw std::runtime_error("key generation failed");
  return std::shared_ptr<EVP_PKEY>(platform::PkeyPtr(k));
}

inline std::shared_ptr<EVP_PKEY> NewRsaKey(unsigned bits = 2048) {
  return OwnKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

inline std::shared_ptr<EVP_PKEY> NewEcKey() {
  return OwnKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

inline std::string BioText(const platform::BioPtr& bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// A self-signed certificate for the key, PEM.
inline std::string SelfSignedCertPem(EVP_PKEY* key) {
  platform::X509Ptr cert(X509_new());
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key, EVP_sha256());
  platform::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  return BioText(bio);
}

// "BEGIN RSA PRIVATE KEY" (PKCS #1) for RSA keys, "BEGIN EC PRIVATE KEY" for EC keys.
inline std::string TraditionalKeyPem(EVP_PKEY* key, const char* password = nullptr) {
  platform::BioPtr bio(BIO_new(BIO_s_mem()));
  const EVP_CIPHER* cipher = password ? EVP_aes_128_cbc() : nullptr;
  PEM_write_bio_PrivateKey_traditional(
      bio.get(), key, cipher, reinterpret_cast<const unsigned char*>(password),
      password ? static_cast<int>(strlen(password)) : 0, nullptr, nullptr);
  return BioText(bio);
}

// "BEGIN PRIVATE KEY" (PKCS #8), or "BEGIN ENCRYPTED PRIVATE KEY" with a password.
inline std::string Pkcs8KeyPem(EVP_PKEY* key, const char* password = nullptr) {
  platform::BioPtr bio(BIO_new(BIO_s_mem()));
  const EVP_CIPHER* cipher = password ? EVP_aes_128_cbc() : nullptr;
  PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher, const_cast<char*>(password),
                                password ? static_cast<int>(strlen(password)) : 0, nullptr,
                                nullptr);
  return BioText(bio);
}

// "BEGIN RSA PUBLIC KEY" (PKCS #1) and "BEGIN PUBLIC KEY" (SubjectPublicKeyInfo).
inline std::string Pkcs1PublicPem(EVP_PKEY* key) {
  platform::BioPtr bio(BIO_new(BIO_s_mem()));
  platform::EncoderCtxPtr ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr));
  OSSL_ENCODER_to_bio(ctx.get(), bio.get());
  return BioText(bio);
}
inline std::string SpkiPublicPem(EVP_PKEY* key) {
  platform::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), key);
  return BioText(bio);
}

inline void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qjwt-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string Digest(const EVP_MD* md, std::string_view text, EVP_PKEY* key, int padding) {
  platform::MdCtxPtr ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key);
  if (padding != 0) EVP_PKEY_CTX_set_rsa_padding(pctx, padding);
  size_t len = 0;
  EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()),
                 text.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(text.data()), text.size());
  sig.resize(len);
  return sig;
}

// header.claims of the given JSON texts, base64url.
inline std::string SigningInput(std::string_view header_json, std::string_view claims_json) {
  return Base64URLEncode(header_json) + "." + Base64URLEncode(claims_json);
}

// A token of the given alg over the given JSON texts. RS*: PKCS #1 v1.5, PS*: PSS, HS*: HMAC
// with `secret`, ES256: ECDSA, "none": empty signature.
inline std::string MintToken(std::string_view alg, std::string_view header_json,
                             std::string_view claims_json, EVP_PKEY* key,
                             std::string_view secret = "") {
  std::string input = SigningInput(header_json, claims_json);
  std::string sig;
  const EVP_MD* md = EVP_sha256();
  if (alg.ends_with("384")) md = EVP_sha384();
  if (alg.ends_with("512")) md = EVP_sha512();
  if (alg.starts_with("RS")) {
    sig = Digest(md, input, key, RSA_PKCS1_PADDING);
  } else if (alg.starts_with("PS")) {
    sig = Digest(md, input, key, RSA_PKCS1_PSS_PADDING);
  } else if (alg.starts_with("ES")) {
    sig = Digest(md, input, key, 0);
  } else if (alg.starts_with("HS")) {
    unsigned int len = 0;
    unsigned char out[EVP_MAX_MD_SIZE];
    HMAC(md, secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &len);
    sig.assign(reinterpret_cast<char*>(out), len);
  }
  return input + "." + Base64URLEncode(sig);
}

inline std::string RsToken(std::string_view alg, std::string_view claims_json, EVP_PKEY* key) {
  std::string header = std::string(R"({"alg":")") + std::string(alg) + R"(","typ":"JWT"})";
  return MintToken(alg, header, claims_json, key);
}

}  // namespace qjwt::testing
