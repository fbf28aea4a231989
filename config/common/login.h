#pragma once

// Directory login and user tokens: the bind check of an administrator against the product's
// directory, the process-wide administrator connection it leaves behind, and the issue and
// renewal of the user tokens.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/common/directory.h"
#include "shared/platform/json/json.h"
#include "shared/platform/text/error.h"
#include "shared/qldap/conn.h"

namespace common {

// The body of the login route.
struct ValidateLdapRequest {
  std::string LdapAdminDn;
  std::string LdapHost;  // "host:port"; empty: the parameter "ldaphost"
  std::string LdapPass;
  std::string QelCaCert;  // CA file path; empty: platform::kCAFile
  template <class V>
  void Fields(V& v) {
    v("ldap_admin_dn", LdapAdminDn);
    v("ldap_host", LdapHost);
    v("ldap_pass", LdapPass, platform::kJsonSecret);
    v("qelcacert", QelCaCert);
  }
};

// The reply of the login route.
struct ValidateLdapResponse {
  std::string Uid;
  std::string RefToken;
  std::string AuthToken;
  template <class V>
  void Fields(V& v) {
    v("uid", Uid);
    v("reftoken", RefToken, platform::kJsonSecret);
    v("authtoken", AuthToken, platform::kJsonSecret);
  }
};

// Body and reply of the two renewal routes.
struct RefTokens {
  std::string RefToken;
  std::string AuthToken;
  template <class V>
  void Fields(V& v) {
    v("reftoken", RefToken, platform::kJsonSecret);
    v("authtoken", AuthToken, platform::kJsonSecret);
  }
};

inline constexpr std::chrono::seconds kAuthTokenLifetime{120};
inline constexpr std::chrono::seconds kRefTokenLifetime{360};

// Binds to the directory at host ("host:port"; empty: the parameter "ldaphost") as admin_dn,
// the server's certificate checked against the CA file (empty: platform::kCAFile), through
// ResolveDirectory and DialDirectory, and makes the bound connection the administrator
// connection, releasing the one it replaces. Returns the connection. Fails with
// "ErrInvalidInputFormat" "Incomplete ldap creds provided" when admin_dn or password is empty
// (nothing read, nothing dialled), otherwise with the failing step's own error (CA file read,
// connection, bind); a failure leaves the administrator connection as it was.
platform::Result<std::shared_ptr<qldap::Conn>> ValidateLDAPCred(std::string_view host,
                                                                std::string_view admin_dn,
                                                                std::string_view password,
                                                                std::string_view ca_file);

// The administrator connection: a shared owner of the connection the last successful
// ValidateLDAPCred bound, or nullptr before the first. A connection replaced in the slot stays
// open for as long as someone still holds it and closes when the last holder lets it go.
std::shared_ptr<qldap::Conn> AdminConn();

struct UserInfo {
  std::string uid;         // the entry's "uidnumber", or empty
  std::string auth_token;  // access token, 120 s
  std::string ref_token;   // refresh token, 360 s, the same "jti"
};

// Reads the entry admin_dn through the administrator connection and issues its token pair.
// "ErrReloginRequired" when no administrator connection exists.
platform::Result<UserInfo> GetUserInfo(std::string_view admin_dn);

// A new access token with the claims of auth_token (which may have expired) when ref_token is a
// valid refresh token of the same login. Once roles exist (CheckLoginRole), only an access
// token whose "sub" has a role is renewed.
platform::Result<std::string> RefUserAuthToken(std::string_view ref_token,
                                               std::string_view auth_token);

// A new refresh token with the claims of ref_token. A refresh token names no administrator, so
// once roles exist it is renewed only beside an access token of the same login (same "jti",
// type "uauth", expired or not) whose "sub" has a role; before that auth_token is not looked at.
platform::Result<std::string> RefUserRefToken(std::string_view ref_token,
                                              std::string_view auth_token);

// What the login knows of whether this installation has been configured.
struct Installation {
  // The product key file exists (in either credentials directory).
  bool key_file = false;
  // The read of "ldaphost".
  platform::Result<std::string> ldaphost = std::string();
  // "ZK_URI" was not empty.
  bool store_named = false;
  // Before the first configuration: no key file and no stored directory, and nothing that could
  // say otherwise went unread ("ldaphost" read empty, or could not be read because no
  // coordination store is named at all). A key file or a stored directory makes the installation
  // configured; a store that is named but cannot be read, with no key file, leaves nothing known
  // of it. Only a fresh installation lets the login name its directory.
  bool Fresh() const;
};
Installation ReadInstallation();

// The login route's own rules, applied before anything is dialled; the target to dial.
//
// Before the first configuration (Installation::Fresh) any directory and CA file may be named,
// since the set-up logs in to the directory it is about to configure; the target is then
// ResolveDirectory's. Otherwise the login fails closed: it goes only to the stored directory
// ("ldaphost") with the installed CA file, and naming another one is refused; so is every login
// while the stored directory cannot be read (no "ZK_URI", the store unreachable, a failed read)
// or is empty. Refusals are "ErrAccessDenied" whose message names the cause.
platform::Result<DirectoryTarget> CheckLoginTarget(std::string_view host, std::string_view ca_file);

// Whether the administrator may have tokens, at a login and at the renewal of its tokens: once
// the authentication database holds any role, only a DN with a role (compared lower-cased, as
// stored) may; roles that cannot be known (a role table that cannot be read, an installation of
// which nothing is known) refuse every login. "ErrAccessDenied" when refused.
platform::Err CheckLoginRole(std::string_view admin_dn);

// The whole login of the unauthenticated route: the check of ValidateLDAPCred for incomplete
// credentials, CheckLoginTarget, its bind (made the administrator connection only once
// CheckLoginRole accepts it), then GetUserInfo.
platform::Result<UserInfo> LoginAdmin(std::string_view host, std::string_view admin_dn,
                                      std::string_view password, std::string_view ca_file);

// The DNs of the stored administrator roles, as stored (lower case); by default those of the
// authentication database unless the installation is fresh. Tests replace it; nullptr
// restores it.
using RoleLister = std::function<platform::Result<std::vector<std::string>>()>;
void SetRoleLister(RoleLister lister);

}  // namespace common
