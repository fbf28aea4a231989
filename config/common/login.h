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

#include "shared/platform/error.h"
#include "shared/qldap/conn.h"

namespace common {

// The body of the login route.
struct ValidateLdapRequest {
  std::string LdapAdminDn;
  std::string LdapHost;  // "host:port"; empty: the parameter "ldaphost"
  std::string LdapPass;
  std::string QelCaCert;  // CA file path; empty: kDefaultCAFile
  template <class V>
  void Fields(V& v) {
    v("ldap_admin_dn", LdapAdminDn);
    v("ldap_host", LdapHost);
    v("ldap_pass", LdapPass);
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
    v("reftoken", RefToken);
    v("authtoken", AuthToken);
  }
};

// Body and reply of the two renewal routes.
struct RefTokens {
  std::string RefToken;
  std::string AuthToken;
  template <class V>
  void Fields(V& v) {
    v("reftoken", RefToken);
    v("authtoken", AuthToken);
  }
};

// The CA file the whole-configuration operation installs; a login that names none uses it.
inline constexpr std::string_view kDefaultCAFile = "/etc/opt/velmor/qel/certs/rootCAs/SSCert.pem";

inline constexpr std::chrono::seconds kAuthTokenLifetime{120};
inline constexpr std::chrono::seconds kRefTokenLifetime{360};

// Binds to the directory at host ("host:port"; empty: the parameter "ldaphost") as admin_dn,
// the server's certificate checked against the CA file (empty: kDefaultCAFile), and makes the
// bound connection the administrator connection, releasing the one it replaces. Returns the
// connection. Fails with "ErrInvalidInputFormat" "Incomplete ldap creds provided" when admin_dn
// or password is empty (nothing read, nothing dialled), otherwise with the failing step's own
// error (CA file read, connection, bind); a failure leaves the administrator connection as it
// was.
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
// valid refresh token of the same login.
platform::Result<std::string> RefUserAuthToken(std::string_view ref_token,
                                               std::string_view auth_token);

// A new refresh token with the claims of ref_token.
platform::Result<std::string> RefUserRefToken(std::string_view ref_token);

// The login route's own rules, applied before ValidateLDAPCred binds anything.
//
// Once the directory is configured (the parameter "ldaphost" is not empty), a login may name
// only that directory and the default CA file: anything else is refused with "ErrAccessDenied"
// before a connection is made. Before the configuration (no coordination store is known yet,
// or "ldaphost" is empty) any directory may be named, since the set-up logs in to the directory
// it is about to configure. When the coordination store is known but the parameter cannot be
// read, the login is refused too.
platform::Err CheckLoginTarget(std::string_view host, std::string_view ca_file);

// Whether the bound administrator may have tokens: once the authentication database holds any
// role, only a DN with a role (compared lower-cased, as stored) may; a role table that cannot be
// read refuses every login. "ErrAccessDenied" when refused.
platform::Err CheckLoginRole(std::string_view admin_dn);

// The whole login of the unauthenticated route: CheckLoginTarget, the bind of ValidateLDAPCred
// (made the administrator connection only once CheckLoginRole accepts it), then GetUserInfo.
platform::Result<UserInfo> LoginAdmin(std::string_view host, std::string_view admin_dn,
                                      std::string_view password, std::string_view ca_file);

// The DNs of the stored administrator roles, as stored (lower case); by default those of the
// authentication database once the directory is configured. Tests replace it.
using RoleLister = std::function<platform::Result<std::vector<std::string>>()>;
void SetRoleListerForTest(RoleLister lister);
// Empties the administrator connection slot, as at process start.
void ResetAdminConnForTest();

}  // namespace common
