/*
 * Frees OpenSSL objects on behalf of the owning handles and reads PEM blocks from memory. The
 * pointer type selects the OsslFree overload, and with it the matching release function. MemBio
 * wraps text without copying it; ReadPemBlock is then called repeatedly on that BIO, which
 * remembers the position, until it returns nothing.
 */
#include "shared/platform/net/ossl.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <climits>

namespace platform {

void OsslFree::operator()(BIO* p) const { BIO_free(p); }
// Certificates are reference counted: this gives up one reference, and the object goes away with
// the last one.
void OsslFree::operator()(X509* p) const { X509_free(p); }
void OsslFree::operator()(X509_NAME* p) const { X509_NAME_free(p); }
void OsslFree::operator()(X509_STORE* p) const { X509_STORE_free(p); }
void OsslFree::operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
void OsslFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void OsslFree::operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
void OsslFree::operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
void OsslFree::operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
void OsslFree::operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
void OsslFree::operator()(OSSL_ENCODER_CTX* p) const { OSSL_ENCODER_CTX_free(p); }
void OsslFree::operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
void OsslFree::operator()(BIGNUM* p) const { BN_free(p); }
void OsslFree::operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
void OsslFree::operator()(SSL* p) const { SSL_free(p); }
void OsslFree::operator()(SSL_SESSION* p) const { SSL_SESSION_free(p); }
void OsslFree::operator()(STACK_OF(GENERAL_NAME) * p) const { GENERAL_NAMES_free(p); }
// Frees each name and then the list; sk_X509_NAME_free would release the list alone and leak the
// names.
void OsslFree::operator()(STACK_OF(X509_NAME) * p) const {
  sk_X509_NAME_pop_free(p, X509_NAME_free);
}
void OsslFree::operator()(unsigned char* p) const { OPENSSL_free(p); }
void OsslFree::operator()(char* p) const { OPENSSL_free(p); }

BioPtr MemBio(std::string_view text) {
  // A negative length would make OpenSSL read up to a NUL instead.
  if (text.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::optional<PemBlock> ReadPemBlock(BIO* in) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // The null check covers the empty handle that MemBio returns for text longer than INT_MAX, which
  // therefore reads as no blocks.
  if (in == nullptr || PEM_read_bio(in, &name, &header, &data, &len) != 1) return std::nullopt;
  // The handles take the buffers before the result's strings are built, so they are freed even if
  // an allocation there throws. They live until the return value is complete, so name and data can
  // still be read in it.
  OsslText owned_name(name), owned_header(header);
  OsslBytes owned_data(data);
  return PemBlock{name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))};
}

}  // namespace platform
