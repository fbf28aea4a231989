#include "shared/platform/net/keypair.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "shared/platform/net/ossl.h"
#include "shared/platform/os/os.h"

namespace platform {
namespace {

// Never prompts for a passphrase: an encrypted key simply does not load.
int NoPassphrase(char*, int, int, void*) { return -1; }

// Calls each(cert) for every certificate of the PEM text, in order.
template <class F>
void EachPemCertificate(std::string_view pem, F each) {
  BioPtr in = MemBio(pem);
  while (X509Ptr cert{PEM_read_bio_X509(in.get(), nullptr, NoPassphrase, nullptr)})
    each(cert.get());
  ERR_clear_error();
}

}  // namespace

std::size_t CountPemCertificates(std::string_view pem) {
  std::size_t n = 0;
  EachPemCertificate(pem, [&](X509*) { ++n; });
  return n;
}

std::size_t AddPemCertificates(std::string_view pem, X509_STORE* store) {
  std::size_t n = 0;
  EachPemCertificate(pem, [&](X509* cert) {
    if (X509_STORE_add_cert(store, cert) == 1) ++n;
  });
  ERR_clear_error();
  return n;
}

std::string PemCertificates(std::string_view pem) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return "";
  EachPemCertificate(pem, [&](X509* cert) { PEM_write_bio_X509(out.get(), cert); });
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

Err LoadX509KeyPair(const std::string& cert_path, const std::string& key_path, X509KeyPair* out) {
  auto cert = ReadNamedFile(cert_path);
  if (!cert) return cert.error();
  auto key = ReadNamedFile(key_path);
  if (!key) return key.error();
  BioPtr cert_bio = MemBio(*cert);
  X509Ptr x509(PEM_read_bio_X509(cert_bio.get(), nullptr, NoPassphrase, nullptr));
  BioPtr key_bio = MemBio(*key);
  PkeyPtr pkey(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, NoPassphrase, nullptr));
  ERR_clear_error();
  if (!x509) return NewError("tls: failed to find any PEM data in certificate input");
  if (!pkey) return NewError("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(x509.get(), pkey.get()) != 1) {
    ERR_clear_error();
    return NewError("tls: private key does not match public key");
  }
  if (out != nullptr) {
    out->cert_pem = std::move(*cert);
    out->key_pem = std::move(*key);
  }
  return nullptr;
}

}  // namespace platform
