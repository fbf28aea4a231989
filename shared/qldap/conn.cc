#include "shared/qldap/conn.h"

#include <ldap.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "shared/platform/format.h"

namespace qldap {

std::string LdapError::Error() const {
  std::string out = platform::Sprintf("LDAP Result Code %d %q", code_, ResultName(code_));
  if (!detail_.empty()) out += ": " + detail_;
  return out;
}

platform::Err NewLdapError(int code, std::string detail) {
  return std::make_shared<LdapError>(code, std::move(detail));
}

int ResultCode(const platform::Err& err) {
  const auto* e = dynamic_cast<const LdapError*>(err.get());
  return e ? e->ResultCode() : -1;
}

std::string ResultName(int code) {
  if (code == kNetworkError) return "Network Error";
  return ldap_err2string(code);
}

const Attribute* Entry::Find(std::string_view name) const {
  for (const auto& a : attributes)
    if (a.name == name) return &a;
  return nullptr;
}

TrustPool TrustPool::FromPEM(std::string_view text) {
  TrustPool pool;
  BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  BIO* out = BIO_new(BIO_s_mem());
  if (!in || !out) {
    BIO_free(in);
    BIO_free(out);
    return pool;
  }
  // Every PEM block in turn; blocks that are not certificates are passed over.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in, &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == PEM_STRING_X509) {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert && p == data + len && PEM_write_bio_X509(out, cert) == 1) ++pool.count_;
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  char* bytes = nullptr;
  long n = BIO_get_mem_data(out, &bytes);
  if (n > 0) pool.pem_.assign(bytes, static_cast<size_t>(n));
  BIO_free(in);
  BIO_free(out);
  return pool;
}

}  // namespace qldap
