#pragma once

// The read side of the directory configuration: the configuration-server attribute of any
// directory context, read without a bind; and the connection to a named directory that this
// read and the directory login share.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/platform/os/os.h"
#include "shared/platform/text/error.h"
#include "shared/qldap/conn.h"

namespace common {

// Where a directory request goes.
struct DirectoryTarget {
  std::string host;     // "host:port"
  std::string ca_file;  // PEM file on the host that the directory's certificate must chain to
};

// The target a request names: host, else the parameter "ldaphost" (a failed read leaves it
// empty, and the dial then fails); ca_file, else the installed CA file (platform::kCAFile).
DirectoryTarget ResolveDirectory(std::string_view host, std::string_view ca_file);

// A CA file larger than this is refused unread: the bound of every file a request names.
inline constexpr size_t kMaxCAFileBytes = platform::kMaxNamedFileBytes;

// Connects to target.host over TLS: its certificate must chain to the certificates of
// target.ca_file alone and hold the host's name, within the TLS version limits of the settings
// file and the directory time-out of arest::DirectoryDialOptions. Fails, logged, with the CA
// file's read error ("Failed to read CA certificate ...") or the connection error ("Failed to
// contact the specified server ...").
platform::Result<std::shared_ptr<qldap::Conn>> DialDirectory(const DirectoryTarget& target);

// The body of the attribute route.
struct QelServerContextCheck {
  std::string LdapHost;   // "host:port"; empty: the parameter "ldaphost"
  std::string Context;    // DN of the context to read
  std::string QelCaCert;  // CA file path; empty: platform::kCAFile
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
// unit or a directory server entry), read anonymously from the directory that host and ca_file
// name (ResolveDirectory). None when the entry is of another class or lacks the attribute. Fails
// with the error of DialDirectory or the search error.
platform::Result<std::optional<std::string>> SearchForQELConfigAttrInLdap(std::string_view host,
                                                                          std::string_view ca_file,
                                                                          std::string_view context);

}  // namespace common
