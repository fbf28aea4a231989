/*
 * Wraps REST handlers in token checks: it takes the token from a request, verifies it against a
 * key store and decides by token type and role whether the inner handler runs. Access tokens go
 * through CheckAccessToken and AdmitAccessToken, refresh tokens through ValidateToken, and both
 * ways meet in VerifiedClaims. When an adapter refuses, the inner handler is not called and Refuse
 * leaves the error in the request. Separately, InitPublicKey loads a public key that VerifyKey
 * hands out, with a mutex guarding the shared copy.
 */
#include "shared/qjwt/client/client.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <strings.h>

#include <filesystem>
#include <mutex>

#include "microservices/common/api/listener/url.h"
#include "microservices/common/api/rest/context.h"
#include "microservices/common/api/rest/errors.h"
#include "microservices/common/api/rest/form.h"
#include "microservices/common/api/rest/trace.h"
#include "shared/platform/net/ossl.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/platform/text/format.h"
#include "shared/qjwt/access_rules.h"
#include "shared/qjwt/pem.h"
#include "shared/qjwt/token.h"
#include "shared/qlog/qlog.h"
#include "shared/vxterr/error.h"

namespace qjwtclient {
namespace {

constexpr std::string_view kAccessToken = "access_token";

// Returns a pointer into the claims, so it must not outlive them. A claim that is missing and one
// that is not text both give null: a "roles" array counts as no role at all.
const std::string* TextClaim(const qjwt::Claims& claims, const std::string& name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->second.is_string()) return nullptr;
  return &it->second.get_ref<const std::string&>();
}

platform::FmtArg ClaimArg(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return platform::FmtArg(v.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return platform::FmtArg(v.get<bool>());
    case nlohmann::json::value_t::array: {
      std::vector<platform::FmtArg> items;
      for (const auto& e : v) items.push_back(ClaimArg(e));
      return platform::FmtArg(items);
    }
    case nlohmann::json::value_t::object: {
      std::map<std::string, platform::FmtArg> items;
      for (const auto& [k, e] : v.items()) items.emplace(k, ClaimArg(e));
      return platform::FmtArg(items);
    }
    default:
      // Whole numbers become doubles too, so integers above 2^53 may print rounded.
      if (v.is_number()) return platform::FmtArg(v.get<double>());
      return platform::FmtArg(nullptr);
  }
}

// Appends the claims as a map of decoded values prints: "map[k:v ...]" in key order.
void AppendClaims(std::string& out, const qjwt::Claims& claims) {
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : claims) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    platform::AppendFormatValue(out, ClaimArg(v));
  }
  out += ']';
}

// Lets callers skip building a debug message that the current level would drop.
bool LogAdmits(qlog::Level level) { return qlog::CurrentLevel() >= level; }

// The token of the request: the "Authorization" value (after a "Bearer " prefix in any letter
// case), or else the first "access_token" form value, which is kept in *form_value. The view
// is into the request's header or into *form_value.
std::optional<std::string_view> ExtractToken(rest::Request& r, std::string* form_value) {
  const std::string* found = r.header.Find("Authorization");
  // A non-empty header decides alone: without the "Bearer " prefix its whole value is taken as the
  // token, and the form value is not consulted.
  if (found != nullptr && !found->empty()) {
    std::string_view auth = *found;
    if (auth.size() > 6 && ::strncasecmp(auth.data(), "Bearer ", 7) == 0) {
      return auth.substr(7);
    }
    return auth;
  }
  *form_value = rest::FormValue(r, kAccessToken);
  if (!form_value->empty()) return *form_value;
  return std::nullopt;
}

platform::Err UserTokenInvalid(platform::Err cause) {
  return vxterr::New(vxterr::ErrTokenInvalidOrExpired, "User provided token invalid",
                     std::move(cause));
}

// Logs the failure, leaves it in the request's error slot for the error adapter to answer.
void Refuse(rest::Request& r, const std::string& logged_url, platform::Err failure) {
  // The URL is written as given, so callers pass it through rest::LoggedURL first.
  qlog::LogFields{qlog::kModArest, qlog::kOpJwtToken, failure}.Error(logged_url);
  rest::SetRestHandlerError(r, std::move(failure));
}

// Guards verify_key, which InitPublicKey may replace while other threads call VerifyKey.
std::mutex verify_key_mu;
qjwt::PublicKey verify_key;

void LogCrypt(const platform::Err& err) {
  qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt, err}.Error(err);
}

// The request's token, verified with the key store of the kind (ValidateToken); the claims
// are the store's, shared.
platform::Result<std::shared_ptr<const qjwt::Claims>> VerifiedClaims(qjwt::KeyStore kind,
                                                                     rest::Request& r) {
  const qjwt::KeyStoreManager* store = qjwt::CurrentStore(kind);
  if (!store) {
    // Called to learn why there is no store: its error becomes the cause, or a fixed text if it
    // succeeds. The request is refused in both cases.
    auto loaded = qjwt::Instance(kind);
    return platform::Fail(
        UserTokenInvalid(loaded ? platform::NewError("keystore not initialized") : loaded.error()));
  }
  // Must live until Check has run, because the token may be a view into it.
  std::string form_value;
  auto token = ExtractToken(r, &form_value);
  if (!token)
    return platform::Fail(UserTokenInvalid(platform::NewError("no token present in request")));
  qjwt::KeyStoreManager::Checked checked = store->Check(*token);
  // A check that fails and a token found invalid are reported separately; the claims are handed on
  // only after both tests.
  if (checked.err) return platform::Fail(UserTokenInvalid(checked.err));
  if (!checked.valid) return platform::Fail(UserTokenInvalid(platform::NewError("invaild token")));
  return std::move(checked.claims);
}

}  // namespace

platform::Result<qjwt::Claims> ValidateToken(qjwt::KeyStore kind, rest::ResponseWriter&,
                                             rest::Request& r) {
  auto claims = VerifiedClaims(kind, r);
  if (!claims) return platform::Fail(claims.error());
  // Copies the claims so that the caller owns them; AdmitAccessToken calls VerifiedClaims itself
  // and works without this copy.
  return **claims;
}

namespace {

// Whether the claims' "roles" may call the URL: as the access rules say when role is empty,
// else when the role hierarchy admits them for role.
bool RoleAdmits(std::string_view role, const std::string& url, const qjwt::Claims& claims) {
  // With an empty role the URL decides through the access rules. With a role given the URL plays
  // no part: "executeadmin" admits callers holding "executeadmin" or "rootadmin".
  if (role.empty()) return ValidateAuthorization(url, claims);
  const std::string* held = TextClaim(claims, "roles");
  if (held == nullptr) return false;
  const auto& hierarchy = qjwt::RoleHierarchy();
  auto satisfied = hierarchy.find(std::string(role));
  // A required role that the hierarchy does not know admits nobody.
  return satisfied != hierarchy.end() && satisfied->second.contains(*held);
}

// The caller an access token admits ("sub" and "roles"), or the refusal.
struct Admitted {
  std::string user;
  std::string role;
};
// The access-token check with its two choices: whether "sauth" tokens pass beside "uauth" ones,
// and the role the caller needs (RoleAdmits).
platform::Result<Admitted> AdmitAccessToken(qjwt::KeyStore kind, bool sauth_too,
                                            std::string_view role, const std::string& url,
                                            rest::Request& r) {
  auto verified = VerifiedClaims(kind, r);
  if (!verified) {
    return platform::Fail(vxterr::New(vxterr::ErrTokenInvalidOrExpired, "Token validataion failed",
                                      verified.error()));
  }
  // Refers into the object that verified keeps alive, so verified must stay in scope until the
  // result has been copied.
  const qjwt::Claims& claims = **verified;
  const std::string* type = TextClaim(claims, "type");
  // "uauth" passes, "sauth" only if the caller allows it, and the refresh types "uref" and "sref"
  // are refused. Testing the type before the role makes a wrong type an invalid token rather than
  // a denied permission.
  if (type == nullptr || (*type != "uauth" && !(sauth_too && *type == "sauth")))
    return platform::Fail(vxterr::New(vxterr::ErrTokenInvalidOrExpired, "Invalid token type"));
  if (!RoleAdmits(role, url, claims))
    return platform::Fail(vxterr::New(vxterr::ErrAccessDenied, "Permission denied"));
  const std::string* sub = TextClaim(claims, "sub");
  const std::string* roles = TextClaim(claims, "roles");
  // RoleAdmits has already required a text "roles", so what can still be missing here is "sub".
  if (sub == nullptr || roles == nullptr)
    return platform::Fail(
        vxterr::New(vxterr::ErrTokenInvalidOrExpired, "Token validataion failed"));
  return Admitted{*sub, *roles};
}

void CheckAccessToken(qjwt::KeyStore kind, bool sauth_too, std::string_view role,
                      const rest::Handler& inner, rest::ResponseWriter& w, rest::Request& r) {
  const std::string url = rest::RequestURL(r).String();
  // Logged without any access token of its query.
  if (LogAdmits(qlog::Level::kDebug)) {
    qlog::LogFields{qlog::kModArest, qlog::kOpJwtToken}.Debug(rest::LoggedURL(url));
  }
  auto caller = AdmitAccessToken(kind, sauth_too, role, url, r);
  if (!caller) return Refuse(r, rest::LoggedURL(url), caller.error());
  // Stored before the inner handler runs, so that it can read the user and role from the context.
  rest::GetContext(r)->set_caller({std::move(caller->user), std::move(caller->role)});
  inner(w, r);
}

}  // namespace

rest::Adapter ValidateAuthenticationToken(qjwt::KeyStore kind) {
  return [kind](rest::Handler inner) -> rest::Handler {
    return [kind, inner = std::move(inner)](rest::ResponseWriter& w, rest::Request& r) {
      // The empty role selects the access-rule table, and true lets "sauth" tokens through as
      // well.
      CheckAccessToken(kind, true, {}, inner, w, r);
    };
  };
}

rest::Adapter ValidateAdminTokenOrClientCert(qjwt::KeyStore kind, std::string role) {
  return [kind, role = std::move(role)](rest::Handler inner) -> rest::Handler {
    // The role is copied rather than moved, since one adapter can wrap several handlers.
    return [kind, role, inner = std::move(inner)](rest::ResponseWriter& w, rest::Request& r) {
      // A verified client certificate is enough by itself: no token is read, and no caller is
      // stored in the context for the inner handler.
      if (r.client_cert_verified) return inner(w, r);
      CheckAccessToken(kind, false, role, inner, w, r);
    };
  };
}

bool AdminTokenOrClientCertAdmits(qjwt::KeyStore kind, std::string_view role, rest::Request& r) {
  if (r.client_cert_verified) return true;
  // Makes the same decision as ValidateAdminTokenOrClientCert but yields just yes or no: the
  // reason for a refusal is dropped, and no caller or error is stored in the request.
  return AdmitAccessToken(kind, false, role, rest::RequestURL(r).String(), r).has_value();
}

rest::Adapter ValidateRefreshToken(qjwt::KeyStore kind) {
  return [kind](rest::Handler inner) -> rest::Handler {
    return [kind, inner = std::move(inner)](rest::ResponseWriter& w, rest::Request& r) {
      rest::URL url = rest::RequestURL(r);
      std::string logged = rest::LoggedURL(url.String());
      qlog::LogFields{qlog::kModArest, qlog::kOpJwtToken}.Debug(logged);
      auto claims = ValidateToken(kind, w, r);
      if (!claims) {
        return Refuse(r, logged,
                      vxterr::New(vxterr::ErrTokenInvalidOrExpired, "Token validataion failed",
                                  claims.error()));
      }
      // Decided on the path alone: text in the query must not pick the kind of token.
      const std::string path = url.EscapedPath();
      auto has = [&](std::string_view s) { return path.find(s) != std::string::npos; };
      const std::string* type = TextClaim(*claims, "type");
      // Looks for these pieces anywhere in the path, so a prefix in front of them does not matter.
      bool user_path = has("mgmt/refreshrefreshtoken") || has("mgmt/refreshauthtoken") ||
                       has("/auth/user/") || has("config/refreshrefreshtoken") ||
                       has("config/refreshauthtoken");
      // The path determines the type: user paths take "uref" and "/auth/srv/" takes "sref". On
      // "/api/v1/auth/srv/refauthtkn" a "uref" token is refused, and a path that matches neither
      // group accepts no token. Roles are not checked here.
      bool accepted = type != nullptr &&
                      ((user_path && *type == "uref") || (has("/auth/srv/") && *type == "sref"));
      if (!accepted)
        return Refuse(r, logged,
                      vxterr::New(vxterr::ErrTokenInvalidOrExpired, "Invalid token type"));
      inner(w, r);
    };
  };
}

bool ValidateAuthorization(std::string_view url, const qjwt::Claims& claims) {
  // Supplies the product's tables; detail::Authorize takes them as parameters and so works with
  // other tables too.
  return detail::Authorize(url, claims, qjwt::AccessRules(), qjwt::RoleHierarchy());
}

bool detail::Authorize(
    std::string_view url, const qjwt::Claims& claims,
    const std::unordered_map<std::string, qjwt::AccessRule>& rules,
    const std::unordered_map<std::string, std::unordered_set<std::string>>& hierarchy) {
  if (url.empty()) return false;
  std::string text(url);
  // Drops a single closing slash, because the table's keys have none.
  if (text.back() == '/') text.pop_back();
  if (LogAdmits(qlog::Level::kDebug)) {
    qlog::LogFields lf{qlog::kModAuthval, qlog::kOpAuthval};
    // The claims are formatted where the message is built, with no value made for the map.
    std::string message = "The claims is " + rest::LoggedURL(text) + ", ";
    AppendClaims(message, claims);
    // The message goes in as an argument, since claim text may contain percent signs that must not
    // be read as format directives.
    lf.Debugf("%s", message);
  }
  // Tries up to three keys: for "/a/b/x?y=1" the whole text, then "/a/b/x", then "/a/b". The last
  // one counts only if its rule has the flag "t". A path without a matching rule is refused.
  auto rule = rules.find(text);
  if (rule == rules.end()) {
    std::string before_query = text.substr(0, text.find('?'));
    rule = rules.find(before_query);
    if (rule == rules.end()) {
      size_t slash = before_query.rfind('/');
      if (slash == std::string::npos) return false;
      rule = rules.find(before_query.substr(0, slash));
      if (rule == rules.end() || rule->second.empty() || rule->second[0] != "t") return false;
    }
  }
  const std::string* role = TextClaim(claims, "roles");
  if (role == nullptr) return false;
  // Starts at 1 because element 0 is the flag. One satisfied role is enough, and a rule that names
  // no role admits nobody.
  for (size_t i = 1; i < rule->second.size(); ++i) {
    auto satisfied = hierarchy.find(rule->second[i]);
    if (satisfied != hierarchy.end() && satisfied->second.contains(*role)) return true;
  }
  return false;
}

platform::Err InitPublicKey(const std::string& dir) {
  std::string base = dir;
  if (base.empty()) {
    std::error_code ec;
    // The overload with an error code reports a missing or unreadable directory as false instead
    // of throwing, which leads to the fallback directory.
    base = std::filesystem::is_directory(platform::HostPath(platform::kCertsDir), ec)
               ? platform::HostPath(platform::kCertsDir)
               : platform::HostPath(platform::kFallbackCertsDir);
  }
  std::string path = base + "/epublickey.pem";
  // A failed load also clears the key from an earlier load, so VerifyKey does not go on handing
  // out the old one. It takes the mutex itself and must not be called with the mutex held.
  auto fail = [](platform::Err err) {
    LogCrypt(err);
    std::lock_guard lock(verify_key_mu);
    verify_key.reset();
    return err;
  };
  auto content = platform::ReadFile(path);
  if (!content)
    return fail(
        vxterr::New(vxterr::ErrConfigWriteFailed, "Failed to read public key", content.error()));
  auto der = qjwt::FirstPemBlock(*content);
  if (!der) return fail(vxterr::New(vxterr::ErrConfigWriteFailed, "Failed to decode public key"));
  // PKCS #1 RSAPublicKey only, the whole block.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  platform::PkeyPtr key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der->size())));
  // d2i_PublicKey moves p past the bytes it used, so a p short of the end means extra data after
  // the key, and the key is refused.
  if (key && p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) key.reset();
  if (!key) {
    return fail(
        vxterr::New(vxterr::ErrConfigWriteFailed, "Failed to parse public key",
                    platform::NewError("asn1: structure error: not a PKCS #1 RSA public key")));
  }
  // Locked only for the assignment; reading and parsing the file happen before it and do not hold
  // up VerifyKey.
  std::lock_guard lock(verify_key_mu);
  verify_key = qjwt::PublicKey(std::move(key));
  return nullptr;
}

qjwt::PublicKey VerifyKey() {
  std::lock_guard lock(verify_key_mu);
  // Returned by value while the lock is held, so a later InitPublicKey does not change what the
  // caller received.
  return verify_key;
}

}  // namespace qjwtclient
