/*
 * Turns PEM text into checked certificates and key pairs. ReadPemCertificates does the parsing,
 * and the count, store and rewrite functions all go through it, so they agree on which blocks are
 * certificates. LoadX509KeyPair works apart from it with OpenSSL's own PEM readers, since it needs
 * one certificate and one private key. The error queue is cleared after parsing, because it
 * belongs to the thread and a leftover entry could be taken for the failure of a later TLS call.
 */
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

}  // namespace

std::vector<PemCertificate> ReadPemCertificates(std::string_view pem) {
  std::vector<PemCertificate> certs;
  BioPtr in = MemBio(pem);
  while (auto block = ReadPemBlock(in.get())) {
    if (block->name != PEM_STRING_X509) continue;
    const auto* start = reinterpret_cast<const unsigned char*>(block->bytes.data());
    const unsigned char* p = start;
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())));
    // d2i_X509 moves p past what it parsed, so p short of the end means extra bytes: a 500-byte
    // certificate in a 501-byte block stops at 500 and is skipped.
    if (!cert || p != start + block->bytes.size()) continue;
    certs.push_back({std::move(cert), std::move(block->bytes)});
  }
  ERR_clear_error();
  return certs;
}

std::size_t CountPemCertificates(std::string_view pem) { return ReadPemCertificates(pem).size(); }

std::size_t AddPemCertificates(std::string_view pem, X509_STORE* store) {
  std::size_t n = 0;
  for (const PemCertificate& c : ReadPemCertificates(pem)) {
    // The store takes a reference of its own, so the certificate stays valid there after c is
    // gone.
    if (X509_STORE_add_cert(store, c.cert.get()) == 1) ++n;
  }
  ERR_clear_error();
  return n;
}

std::string PemCertificates(std::string_view pem, std::size_t* count) {
  if (count != nullptr) *count = 0;
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return "";
  for (const PemCertificate& c : ReadPemCertificates(pem)) {
    if (PEM_write_bio_X509(out.get(), c.cert.get()) == 1 && count != nullptr) ++*count;
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  // data points into the BIO's buffer, so the text is copied before out is freed.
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
  // Written after the match has succeeded; on a failure out keeps its earlier contents.
  if (out != nullptr) {
    out->cert_pem = std::move(*cert);
    out->key_pem = std::move(*key);
  }
  return nullptr;
}

}  // namespace platform
