#pragma once

// Owning handles for OpenSSL objects: each frees its object with the matching *_free when it
// goes out of scope, so that no early return leaks one and no object is freed twice. The header
// names the types only; the freeing functions are called from ossl.cc.

#include <openssl/safestack.h>
#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Declared here at global scope, where OpenSSL's own headers declare them.
STACK_OF(GENERAL_NAME);
STACK_OF(X509_NAME);
typedef struct ssl_session_st SSL_SESSION;

namespace platform {

struct OsslFree {
  void operator()(BIO* p) const;
  void operator()(X509* p) const;
  void operator()(X509_NAME* p) const;
  void operator()(X509_STORE* p) const;
  void operator()(X509_STORE_CTX* p) const;
  void operator()(EVP_PKEY* p) const;
  void operator()(EVP_PKEY_CTX* p) const;
  void operator()(EVP_MD_CTX* p) const;
  void operator()(EVP_CIPHER_CTX* p) const;
  void operator()(OSSL_DECODER_CTX* p) const;
  void operator()(OSSL_ENCODER_CTX* p) const;
  void operator()(PKCS8_PRIV_KEY_INFO* p) const;
  void operator()(BIGNUM* p) const;
  void operator()(SSL_CTX* p) const;
  void operator()(SSL* p) const;
  void operator()(SSL_SESSION* p) const;
  // A certificate's subject alternative names, the names with the list.
  void operator()(STACK_OF(GENERAL_NAME) * p) const;
  // A list of distinguished names, the names with the list.
  void operator()(STACK_OF(X509_NAME) * p) const;
  // Bytes and text that OpenSSL allocated for the caller (i2d_*, ASN1_STRING_to_UTF8, BN_bn2hex).
  void operator()(unsigned char* p) const;
  void operator()(char* p) const;
};

template <class T>
using Ossl = std::unique_ptr<T, OsslFree>;

using BioPtr = Ossl<BIO>;
using X509Ptr = Ossl<X509>;
using X509NamePtr = Ossl<X509_NAME>;
using X509StorePtr = Ossl<X509_STORE>;
using X509StoreCtxPtr = Ossl<X509_STORE_CTX>;
using PkeyPtr = Ossl<EVP_PKEY>;
using PkeyCtxPtr = Ossl<EVP_PKEY_CTX>;
using MdCtxPtr = Ossl<EVP_MD_CTX>;
using CipherCtxPtr = Ossl<EVP_CIPHER_CTX>;
using DecoderCtxPtr = Ossl<OSSL_DECODER_CTX>;
using EncoderCtxPtr = Ossl<OSSL_ENCODER_CTX>;
using Pkcs8InfoPtr = Ossl<PKCS8_PRIV_KEY_INFO>;
using BignumPtr = Ossl<BIGNUM>;
using SslCtxPtr = Ossl<SSL_CTX>;
using SslPtr = Ossl<SSL>;
using SslSessionPtr = Ossl<SSL_SESSION>;
using GeneralNamesPtr = Ossl<STACK_OF(GENERAL_NAME)>;
using X509NameStackPtr = Ossl<STACK_OF(X509_NAME)>;
using OsslBytes = Ossl<unsigned char>;
using OsslText = Ossl<char>;

// A read-only memory BIO over text, which must outlive it; empty when OpenSSL is out of memory.
BioPtr MemBio(std::string_view text);

// One PEM block: its label ("CERTIFICATE") and its decoded bytes.
struct PemBlock {
  std::string name;
  std::string bytes;
};

// The next PEM block of in (text before it is skipped, nothing is decrypted), or none at the end
// of the input or at a block that does not decode.
std::optional<PemBlock> ReadPemBlock(BIO* in);

}  // namespace platform
