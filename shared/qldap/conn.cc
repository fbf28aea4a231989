/*
 * Builds directory errors, gets their codes back out of the platform's general error type, finds
 * attributes by exact name and loads trust anchors from PEM text.
 */
#include "shared/qldap/conn.h"

#include <ldap.h>

#include "shared/platform/net/keypair.h"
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
  // The cast gives nullptr for an empty err as well as for an error of another type, so neither is
  // dereferenced.
  const auto* e = dynamic_cast<const LdapError*>(err.get());
  return e ? e->ResultCode() : -1;
}

std::string ResultName(int code) {
  // Answered here first, since libldap's own table does not know the client's code.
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
  std::size_t count = 0;
  pool.pem_ = platform::PemCertificates(text, &count);
  pool.count_ = static_cast<int>(count);
  return pool;
}

}  // namespace qldap
