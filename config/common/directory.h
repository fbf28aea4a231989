#pragma once

// The read side of the directory configuration: the configuration-server attribute of any
// directory context, read without a bind.

#include <optional>
#include <string>
#include <string_view>

#include "shared/platform/error.h"

namespace common {

// The body of the attribute route.
struct QelServerContextCheck {
  std::string LdapHost;   // "host:port"; empty: the parameter "ldaphost"
  std::string Context;    // DN of the context to read
  std::string QelCaCert;  // CA file path; empty: kDefaultCAFile
  template <class V>
  void Fields(V& v) {
    v("ldap_host", LdapHost);
    v("context", Context);
    v("qelcacert", QelCaCert);
  }
};

// What the route answers for a context without the attribute.
inline constexpr std::string_view kNoConfigServers = R"({"ConfigServers":[]})";

// The first value of "qelhost-info" on the entry context (an organization, an organizational
// unit or a directory server entry), read anonymously from the directory at host (empty: the
// parameter "ldaphost") whose certificate must chain to the CA file (empty: kDefaultCAFile).
// None when the entry is of another class or lacks the attribute. Fails with the CA file's read
// error, the connection error or the search error.
platform::Result<std::optional<std::string>> SearchForQELConfigAttrInLdap(std::string_view host,
                                                                          std::string_view ca_file,
                                                                          std::string_view context);

}  // namespace common
