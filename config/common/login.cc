#include "config/common/login.h"

#include <mutex>
#include <tuple>

#include "microservices/auth/adb/adb.h"
#include "shared/platform/env.h"
#include "shared/platform/hostpath.h"
#include "shared/platform/os.h"
#include "shared/platform/strings.h"
#include "shared/platform/uuid.h"
#include "shared/qjwt/keystore.h"
#include "shared/qjwt/token.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/qzk.h"
#include "shared/tlscipher/tlscipher.h"
#include "shared/vxterr/error.h"

namespace common {
namespace {

using platform::Err;
using platform::Fail;

qlog::LogFields Log(std::string_view module, std::string_view op, Err err = nullptr) {
  return qlog::LogFields{std::string(module), std::string(op), std::move(err)};
}

// The administrator connection slot.
struct Slot {
  std::mutex mu;
  std::shared_ptr<qldap::Conn> conn;
};

Slot& TheSlot() {
  static Slot* s = new Slot;
  return *s;
}

void PutAdminConn(std::shared_ptr<qldap::Conn> conn) {
  std::shared_ptr<qldap::Conn> old;
  {
    std::lock_guard lock(TheSlot().mu);
    old = std::exchange(TheSlot().conn, std::move(conn));
  }
  // The replaced connection closes here, or later with the last request still using it.
}

struct RoleState {
  std::mutex mu;
  RoleLister lister;
};

RoleState& Roles() {
  static RoleState* s = new RoleState;
  return *s;
}

// The directory is configured once "ldaphost" holds a value; no coordination store known yet
// means nothing is configured.
platform::Result<std::string> ConfiguredHost() {
  if (platform::GetEnv("ZK_URI").empty()) return std::string();
  return qzk::GetConfigParam("ldaphost");
}

// The DNs of the administrators in the authentication database. Roles are recorded only by a
// configuration, so before one there are none; after a restart the database handle is not open
// yet (the whole-configuration request opens it), so a failed listing opens it once and lists
// again.
platform::Result<std::vector<std::string>> StoredRoleDNs() {
  auto host = ConfiguredHost();
  if (!host) return Fail(host.error());
  if (host->empty()) return std::vector<std::string>{};
  adb::SqlDb& db = adb::Instance();
  auto [roles, err] = db.ListRoles();
  if (err) {
    if (Err init = db.Init()) return Fail(init);
    std::tie(roles, err) = db.ListRoles();
    if (err) return Fail(err);
  }
  std::vector<std::string> dns;
  for (const auto& r : roles) dns.push_back(r.AdminDN);
  return dns;
}

// Steps 1 to 7 of the login check: everything but the slot.
platform::Result<std::shared_ptr<qldap::Conn>> BindAdmin(std::string_view host_in,
                                                         std::string_view admin_dn,
                                                         std::string_view password,
                                                         std::string_view ca_in) {
  // Checked first, so that an incomplete request reads and dials nothing.
  if (admin_dn.empty() || password.empty())
    return Fail(vxterr::New(vxterr::ErrInvalidInputFormat, "Incomplete ldap creds provided"));
  std::string host(host_in);
  if (host.empty()) {
    auto stored = qzk::GetConfigParam("ldaphost");
    if (stored) host = *stored;
  }
  const std::string ca_file =
      ca_in.empty() ? platform::HostPath(kDefaultCAFile) : std::string(ca_in);
  auto ca = platform::ReadFile(ca_file);
  if (!ca) {
    Log(qlog::kModAuth, qlog::kOpModify, ca.error())
        .Errorf("Failed to read CA certificate %s, err : %v", ca_file, ca.error());
    return Fail(ca.error());
  }
  qldap::DialOptions options;
  options.pool = qldap::TrustPool::FromPEM(*ca);
  options.server_name = host.substr(0, host.find(':'));
  options.min_version = tlscipher::GetMinVersion("server");
  options.max_version = tlscipher::GetMaxVersion("server");
  auto conn = qldap::Dial(host, options);
  if (!conn) {
    Log(qlog::kModQelConfig, qlog::kOpExecute, conn.error())
        .Errorf("Failed to contact the specified server :%v", conn.error());
    return Fail(conn.error());
  }
  if (Err err = (*conn)->Bind(admin_dn, password)) {
    Log(qlog::kModQelConfig, qlog::kOpExecute, err).Errorf("Bind for admin failed: %v", err);
    (*conn)->Close();
    return Fail(err);
  }
  Log(qlog::kModQelConfig, qlog::kOpExecute).Debugf("ldap admin bind succeeded");
  return *conn;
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

platform::Result<std::shared_ptr<qldap::Conn>> ValidateLDAPCred(std::string_view host,
                                                                std::string_view admin_dn,
                                                                std::string_view password,
                                                                std::string_view ca_file) {
  auto conn = BindAdmin(host, admin_dn, password, ca_file);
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
  if (ref_jti && auth_jti && *ref_jti == *auth_jti && auth_type && *auth_type == "uauth")
    return Issue(*auth.claims, kAuthTokenLifetime);
  const std::string* name = TextClaim(*auth.claims, "Name");
  return Fail(
      vxterr::New(vxterr::ErrTokenInvalidOrExpired,
                  platform::Sprintf("Mismatch between user refresh and auth token for user %s",
                                    name ? *name : std::string())));
}

platform::Result<std::string> RefUserRefToken(std::string_view ref_token) {
  qjwt::ValidatedToken ref = qjwt::ValidateToken(qjwt::KeyStoreCertificate, ref_token);
  if (ref.err)
    return Fail(vxterr::AppendMsgInError(ref.err, "User Refresh token validation failed"));
  if (ref.expired) return Fail(vxterr::AppendMsgInError(nullptr, "User Refresh token expired"));
  const std::string* type = TextClaim(*ref.claims, "type");
  if (!type || *type != "uref")
    return Fail(vxterr::New(vxterr::ErrTokenInvalidOrExpired, "Mismatch in refresh token type"));
  auto renewed = Issue(*ref.claims, kRefTokenLifetime);
  if (!renewed)
    return Fail(vxterr::AppendMsgInError(renewed.error(),
                                         "Error while creating new refresh user refresh token"));
  return renewed;
}

platform::Err CheckLoginTarget(std::string_view host, std::string_view ca_file) {
  auto stored = ConfiguredHost();
  if (!stored) {
    Log(qlog::kModQelConfig, qlog::kOpValidate, stored.error())
        .Errorf("Reading the configured directory failed: %v", stored.error());
    return vxterr::New(vxterr::ErrAccessDenied, "The configured directory cannot be read",
                       stored.error());
  }
  if (stored->empty()) return nullptr;
  if (!host.empty() && host != *stored)
    return vxterr::New(vxterr::ErrAccessDenied,
                       "Login is accepted only against the configured directory");
  if (!ca_file.empty() && ca_file != platform::HostPath(kDefaultCAFile))
    return vxterr::New(vxterr::ErrAccessDenied,
                       "Login is accepted only with the installed CA file");
  return nullptr;
}

platform::Err CheckLoginRole(std::string_view admin_dn) {
  RoleLister lister;
  {
    std::lock_guard lock(Roles().mu);
    lister = Roles().lister;
  }
  auto dns = lister ? lister() : StoredRoleDNs();
  if (!dns) {
    Log(qlog::kModQelConfig, qlog::kOpValidate, dns.error())
        .Errorf("Reading the administrator roles failed: %v", dns.error());
    return vxterr::New(vxterr::ErrAccessDenied, "The administrator roles cannot be read",
                       dns.error());
  }
  if (dns->empty()) return nullptr;
  const std::string dn = platform::ToLower(admin_dn);
  for (const auto& stored : *dns)
    if (stored == dn) return nullptr;
  return vxterr::New(vxterr::ErrAccessDenied, "The administrator has no role");
}

platform::Result<UserInfo> LoginAdmin(std::string_view host, std::string_view admin_dn,
                                      std::string_view password, std::string_view ca_file) {
  if (Err err = CheckLoginTarget(host, ca_file)) return Fail(err);
  auto conn = BindAdmin(host, admin_dn, password, ca_file);
  if (!conn) return Fail(conn.error());
  if (Err err = CheckLoginRole(admin_dn)) {
    (*conn)->Close();
    return Fail(err);
  }
  PutAdminConn(*conn);
  return GetUserInfo(admin_dn);
}

void ResetAdminConnForTest() { PutAdminConn(nullptr); }

void SetRoleListerForTest(RoleLister lister) {
  std::lock_guard lock(Roles().mu);
  Roles().lister = std::move(lister);
}

}  // namespace common
