#include "shared/qldap/conn.h"

#include <ldap.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "shared/platform/net/ossl.h"
#include "shared/platform/text/format.h"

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
  platform::BioPtr in = platform::MemBio(text);
  platform::BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) return pool;
  // Every PEM block in turn; blocks that are not certificates are passed over.
  while (auto block = platform::ReadPemBlock(in.get())) {
    if (block->name != PEM_STRING_X509) continue;
    const auto* data = reinterpret_cast<const unsigned char*>(block->bytes.data());
    const unsigned char* p = data;
    platform::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())));
    if (cert && p == data + block->bytes.size() && PEM_write_bio_X509(out.get(), cert.get()) == 1)
      ++pool.count_;
  }
  char* bytes = nullptr;
  long n = BIO_get_mem_data(out.get(), &bytes);
  if (n > 0) pool.pem_.assign(bytes, static_cast<size_t>(n));
  return pool;
}

}  // namespace qldap
