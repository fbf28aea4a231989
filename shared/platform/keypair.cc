/*
 * Parses PEM text with OpenSSL, to count certificates or to prove that a certificate file and a
 * key file belong together. Both entry points read through a memory BIO, refuse passphrases, and
 * empty OpenSSL's thread-wide error queue before they return, so that a failed parse cannot be
 * mistaken for the failure of a later call.
 */
#include "shared/platform/keypair.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "shared/platform/os.h"

namespace platform {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The BIO reads the caller's bytes in place, so the text must outlive it.
std::unique_ptr<BIO, BioFree> MemBio(std::string_view s) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(s.data(), static_cast<int>(s.size())));
}

// Never prompts for a passphrase: an encrypted key simply does not load.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

std::size_t CountPemCertificates(std::string_view pem) {
  auto in = MemBio(pem);
  std::size_t n = 0;
  while (X509* raw = PEM_read_bio_X509(in.get(), nullptr, NoPassphrase, nullptr)) {
    X509_free(raw);
    ++n;
  }
  // The loop ends through a failed read, which queues an error even at the plain end of the text.
  ERR_clear_error();
  return n;
}

Err LoadX509KeyPair(const std::string& cert_path, const std::string& key_path) {
  auto cert = ReadFile(cert_path);
  if (!cert) return cert.error();
  auto key = ReadFile(key_path);
  if (!key) return key.error();
  auto cert_bio = MemBio(*cert);
  // Takes the first certificate in the file, so the leaf has to precede its chain.
  std::unique_ptr<X509, X509Free> x509(
      PEM_read_bio_X509(cert_bio.get(), nullptr, NoPassphrase, nullptr));
  auto key_bio = MemBio(*key);
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassphrase, nullptr));
  ERR_clear_error();
  if (!x509) return NewError("tls: failed to find any PEM data in certificate input");
  if (!pkey) return NewError("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(x509.get(), pkey.get()) != 1) {
    ERR_clear_error();
    return NewError("tls: private key does not match public key");
  }
  return nullptr;
}

}  // namespace platform
