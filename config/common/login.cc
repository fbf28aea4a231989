#include "config/common/login.h"

#include <mutex>
#include <tuple>

#include "config/common/directory.h"
#include "config/common/process_state.h"
#include "microservices/auth/adb/adb.h"
#include "microservices/common/crypt/crypt.h"
#include "shared/platform/os/env.h"
#include "shared/platform/os/hook.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/platform/text/strings.h"
#include "shared/platform/text/uuid.h"
#include "shared/qjwt/keystore.h"
#include "shared/qjwt/token.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/qzk.h"
#include "shared/vxterr/error.h"

namespace common {
namespace {

using platform::Err;
using platform::Fail;

// The administrator connection slot.
struct Slot {
  std::mutex mu;
  std::shared_ptr<qldap::Conn> conn;
};

Slot& TheSlot() {
  static Slot* s = new Slot;
  return *s;
}

}  // namespace

void detail::PutAdminConn(std::shared_ptr<qldap::Conn> conn) {
  std::shared_ptr<qldap::Conn> old;
  {
    std::lock_guard lock(TheSlot().mu);
    old = std::exchange(TheSlot().conn, std::move(conn));
  }
  // The replaced connection closes here, or later with the last request still using it.
}

namespace {

using detail::PutAdminConn;

platform::Hook<RoleLister>& Roles() {
  static auto* s = new platform::Hook<RoleLister>;
  return *s;
}

// Whether the product key file lies in either credentials directory this service writes it to:
// the whole configuration's, and the one a database-credential update moves to. A key file that
// cannot be examined counts as there.
bool KeyFileExists() {
  for (std::string_view dir : {platform::kQelCredsDir, platform::kEtcDir}) {
    std::string path = platform::HostPath(dir);
    if (!path.ends_with('/')) path += '/';
    path += qcrypt::kKeyFileName;
    bool not_exist = false;
    if (!platform::Stat(path, &not_exist) || !not_exist) return true;
  }
  return false;
}

// The DNs of the administrators in the authentication database, or the refusal of every login
// and renewal when they cannot be known. Roles are recorded only by a configuration, so before
// one there are none; after a restart the database handle is not open yet (the
// whole-configuration request opens it), so a failed listing opens it once and lists again.
platform::Result<std::vector<std::string>> StoredRoleDNs() {
  Installation inst = ReadInstallation();
  if (inst.Fresh()) return std::vector<std::string>{};
  adb::SqlDb& db = adb::Instance();
  auto [roles, err] = db.ListRoles();
  if (err) {
    err = db.Init();
    if (!err) std::tie(roles, err) = db.ListRoles();
  }
  if (err) {
    // "ldapadmin" is among the last parameters a configuration writes, after its roles. Empty,
    // no configuration has ended: the first one stopped after storing its directory but before
    // the whole of the database settings that reach the roles. No role can be known then, and
    // the login, held to the stored directory, lets its administrator in to repeat it. Once a
    // configuration has ended, roles that cannot be read refuse.
    auto admin = qzk::GetConfigParam("ldapadmin");
    if (!admin || !admin->empty()) return Fail(err);
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpValidate, err}.Warnf(
        "No configuration has ended yet and the administrator roles cannot be read: none "
        "apply, err: %v",
        err);
    return std::vector<std::string>{};
  }
  std::vector<std::string> dns;
  for (const auto& r : roles) dns.push_back(r.AdminDN);
  return dns;
}

// The stored administrator DNs through the test's lister or the database; a failed listing is
// the refusal, logged.
platform::Result<std::vector<std::string>> RoleDNs() {
  const RoleLister lister = Roles().Get();
  auto dns = lister ? lister() : StoredRoleDNs();
  if (!dns) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpValidate, dns.error()}.Errorf(
        "Reading the administrator roles failed: %v", dns.error());
    return Fail(vxterr::New(vxterr::ErrAccessDenied, "The administrator roles cannot be read",
                            dns.error()));
  }
  return dns;
}

// Whether dn has a role among dns (stored lower-cased).
bool HasRole(const std::vector<std::string>& dns, std::string_view dn) {
  const std::string lower = platform::ToLower(dn);
  for (const auto& stored : dns)
    if (stored == lower) return true;
  return false;
}

Err NoRole() { return vxterr::New(vxterr::ErrAccessDenied, "The administrator has no role"); }

// Steps 3 to 7 of the login check: the connection and the bind, not the slot.
platform::Result<std::shared_ptr<qldap::Conn>> BindAdmin(const DirectoryTarget& target,
                                                         std::string_view admin_dn,
                                                         std::string_view password) {
  auto conn = DialDirectory(target);
  if (!conn) return Fail(conn.error());
  if (Err err = (*conn)->Bind(admin_dn, password)) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpExecute, err}.Errorf("Bind for admin failed: %v",
                                                                       err);
    (*conn)->Close();
    return Fail(err);
  }
  qlog::LogFields{qlog::kModQelConfig, qlog::kOpExecute}.Debugf("ldap admin bind succeeded");
  return *conn;
}

Err Incomplete() {
  return vxterr::New(vxterr::ErrInvalidInputFormat, "Incomplete ldap creds provided");
}

// A claim that holds a text.
const std::string* TextClaim(const qjwt::Claims& claims, const std::string& name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->second.is_string()) return nullptr;
  return it->second.get_ptr<const std::string*>();
}

platform::Result<std::string> Issue(const qjwt::Claims& claims, std::chrono::seconds lifetime) {
  qjwt::IssuedToken t = qjwt::NewToken(qjwt::KeyStoreCertificate, claims, lifetime);
  if (t.err) return Fail(t.err);
  return std::move(t.token);
}

}  // namespace

bool Installation::Fresh() const {
  if (key_file) return false;
  return ldaphost ? ldaphost->empty() : !store_named;
}

Installation ReadInstallation() {
  Installation inst;
  inst.key_file = KeyFileExists();
  inst.ldaphost = qzk::GetConfigParam("ldaphost");
  inst.store_named = !platform::GetEnv("ZK_URI").empty();
  return inst;
}

platform::Result<std::shared_ptr<qldap::Conn>> ValidateLDAPCred(std::string_view host,
                                                                std::string_view admin_dn,
                                                                std::string_view password,
                                                                std::string_view ca_file) {
  // Checked first, so that an incomplete request reads and dials nothing.
  if (admin_dn.empty() || password.empty()) return Fail(Incomplete());
  auto conn = BindAdmin(ResolveDirectory(host, ca_file), admin_dn, password);
  if (conn) PutAdminConn(*conn);
  return conn;
}

std::shared_ptr<qldap::Conn> AdminConn() {
  std::lock_guard lock(TheSlot().mu);
  return TheSlot().conn;
}

platform::Result<UserInfo> GetUserInfo(std::string_view admin_dn) {
  std::shared_ptr<qldap::Conn> conn = AdminConn();
  if (!conn)
    return Fail(vxterr::New(vxterr::ErrReloginRequired, "No directory administrator connection"));
  auto entries =
      conn->SearchBase(admin_dn, "(objectclass=*)", {"GUID", "cn", "uidnumber", "securityEquals"});
  if (!entries) return Fail(entries.error());
  if (entries->empty())
    return Fail(vxterr::New(vxterr::ErrInternalError,
                            "The directory returned no entry for the administrator"));
  auto jti = platform::NewRandomUUID();
  if (!jti)
    return Fail(
        vxterr::New(vxterr::ErrInternalError, "Error while creating the token id", jti.error()));
  UserInfo info;
  qjwt::Claims claims{{"jti", *jti}, {"type", "uref"}};
  auto ref = Issue(claims, kRefTokenLifetime);
  if (!ref) return Fail(ref.error());
  info.ref_token = std::move(*ref);
  const qldap::Entry& entry = entries->front();
  // Only the exact spelling counts, as the directory of the product writes it.
  if (const qldap::Attribute* a = entry.Find("uidnumber"); a && !a->values.empty())
    info.uid = a->values.front();
  claims["uid"] = info.uid;
  claims["sub"] = entry.dn;
  claims["type"] = "uauth";
  claims["roles"] = "executeadmin";
  auto auth = Issue(claims, kAuthTokenLifetime);
  if (!auth) return Fail(auth.error());
  info.auth_token = std::move(*auth);
  return info;
}

platform::Result<std::string> RefUserAuthToken(std::string_view ref_token,
                                               std::string_view auth_token) {
  qjwt::ValidatedToken ref = qjwt::ValidateToken(qjwt::KeyStoreCertificate, ref_token);
  if (ref.err)
    return Fail(vxterr::AppendMsgInError(ref.err, "User Refresh token validation failed"));
  if (ref.expired) return Fail(vxterr::AppendMsgInError(nullptr, "User Refresh token expired"));
  const std::string* ref_type = TextClaim(*ref.claims, "type");
  if (!ref_type || *ref_type != "uref")
    return Fail(vxterr::New(vxterr::ErrTokenInvalidOrExpired, "Mismatch in refresh token type"));
  // An expired access token is what this route renews.
  qjwt::ValidatedToken auth = qjwt::ValidateToken(qjwt::KeyStoreCertificate, auth_token);
  if (auth.err)
    return Fail(vxterr::AppendMsgInError(auth.err, "User Auth token validation failed"));
  const std::string* ref_jti = TextClaim(*ref.claims, "jti");
  const std::string* auth_jti = TextClaim(*auth.claims, "jti");
  const std::string* auth_type = TextClaim(*auth.claims, "type");
  if (ref_jti && auth_jti && *ref_jti == *auth_jti && auth_type && *auth_type == "uauth") {
    auto dns = RoleDNs();
    if (!dns) return Fail(dns.error());
    const std::string* sub = TextClaim(*auth.claims, "sub");
    if (!dns->empty() && (!sub || !HasRole(*dns, *sub))) return Fail(NoRole());
    return Issue(*auth.claims, kAuthTokenLifetime);
  }
  const std::string* name = TextClaim(*auth.claims, "Name");
  return Fail(
      vxterr::New(vxterr::ErrTokenInvalidOrExpired,
                  platform::Sprintf("Mismatch between user refresh and auth token for user %s",
                                    name ? *name : std::string())));
}

platform::Result<std::string> RefUserRefToken(std::string_view ref_token,
                                              std::string_view auth_token) {
  qjwt::ValidatedToken ref = qjwt::ValidateToken(qjwt::KeyStoreCertificate, ref_token);
  if (ref.err)
    return Fail(vxterr::AppendMsgInError(ref.err, "User Refresh token validation failed"));
  if (ref.expired) return Fail(vxterr::AppendMsgInError(nullptr, "User Refresh token expired"));
  const std::string* type = TextClaim(*ref.claims, "type");
  if (!type || *type != "uref")
    return Fail(vxterr::New(vxterr::ErrTokenInvalidOrExpired, "Mismatch in refresh token type"));
  auto dns = RoleDNs();
  if (!dns) return Fail(dns.error());
  if (!dns->empty()) {
    // A refresh token names no one: the access token of its login says whose it is.
    qjwt::ValidatedToken auth = qjwt::ValidateToken(qjwt::KeyStoreCertificate, auth_token);
    const std::string* ref_jti = TextClaim(*ref.claims, "jti");
    const std::string* auth_jti = auth.err ? nullptr : TextClaim(*auth.claims, "jti");
    const std::string* auth_type = auth.err ? nullptr : TextClaim(*auth.claims, "type");
    if (!ref_jti || !auth_jti || *ref_jti != *auth_jti || !auth_type || *auth_type != "uauth")
      return Fail(vxterr::New(vxterr::ErrAccessDenied,
                              "Renewing a refresh token needs the access token of its login "
                              "once administrator roles exist"));
    const std::string* sub = TextClaim(*auth.claims, "sub");
    if (!sub || !HasRole(*dns, *sub)) return Fail(NoRole());
  }
  auto renewed = Issue(*ref.claims, kRefTokenLifetime);
  if (!renewed)
    return Fail(vxterr::AppendMsgInError(renewed.error(),
                                         "Error while creating new refresh user refresh token"));
  return renewed;
}

platform::Result<DirectoryTarget> CheckLoginTarget(std::string_view host,
                                                   std::string_view ca_file) {
  Installation inst = ReadInstallation();
  // Before the first configuration the set-up logs in to the directory it is about to configure.
  if (inst.Fresh()) return ResolveDirectory(host, ca_file);
  if (!inst.ldaphost) {
    Err cause = inst.ldaphost.error();
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpValidate, cause}.Errorf(
        "Reading the configured directory failed: %v", cause);
    return Fail(vxterr::New(vxterr::ErrAccessDenied,
                            inst.store_named
                                ? "The configured directory cannot be read"
                                : "The configured directory cannot be read: no coordination "
                                  "store is set (ZK_URI is empty)",
                            cause));
  }
  const std::string& stored = *inst.ldaphost;
  if (stored.empty())
    return Fail(vxterr::New(vxterr::ErrAccessDenied,
                            "The installation is configured but no directory is stored "
                            "(\"ldaphost\" is empty)"));
  if (!host.empty() && host != stored)
    return Fail(vxterr::New(vxterr::ErrAccessDenied,
                            "Login is accepted only against the configured directory"));
  const std::string installed = platform::HostPath(platform::kCAFile);
  if (!ca_file.empty() && ca_file != installed)
    return Fail(
        vxterr::New(vxterr::ErrAccessDenied, "Login is accepted only with the installed CA file"));
  return DirectoryTarget{stored, installed};
}

platform::Err CheckLoginRole(std::string_view admin_dn) {
  auto dns = RoleDNs();
  if (!dns) return dns.error();
  return dns->empty() || HasRole(*dns, admin_dn) ? nullptr : NoRole();
}

platform::Result<UserInfo> LoginAdmin(std::string_view host, std::string_view admin_dn,
                                      std::string_view password, std::string_view ca_file) {
  if (admin_dn.empty() || password.empty()) return Fail(Incomplete());
  auto target = CheckLoginTarget(host, ca_file);
  if (!target) return Fail(target.error());
  auto conn = BindAdmin(*target, admin_dn, password);
  if (!conn) return Fail(conn.error());
  if (Err err = CheckLoginRole(admin_dn)) {
    (*conn)->Close();
    return Fail(err);
  }
  PutAdminConn(*conn);
  return GetUserInfo(admin_dn);
}

void SetRoleLister(RoleLister lister) { Roles().Set(std::move(lister)); }

}  // namespace common
