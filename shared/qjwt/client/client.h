#pragma once

// The token checks on requests: the access-token and refresh-token adapters, the bearer-token
// extraction and the authorisation decision against the access rules.

#include <string>
#include <string_view>

#include "microservices/common/api/listener/http.h"
#include "shared/platform/text/error.h"
#include "shared/qjwt/access_rules.h"
#include "shared/qjwt/keystore.h"

namespace qjwtclient {

// Access-token check: a valid "uauth" or "sauth" token whose "roles" the access rules admit for
// the request URL; makes the token's "sub" and "roles" the request context's caller.
rest::Adapter ValidateAuthenticationToken(qjwt::KeyStore kind);

// Check of the routes that change the host: a verified client certificate (the listener marks
// the request) admits the caller at once; otherwise a valid "uauth" token whose "roles" the role
// hierarchy admits for `role` (executeadmin for those routes) is needed, and the caller goes
// into the request context as the access-token check puts it. Refusals are the access-token
// check's.
rest::Adapter ValidateAdminTokenOrClientCert(qjwt::KeyStore kind, std::string role);

// Whether ValidateAdminTokenOrClientCert lets the request through, decided without a log line
// and without the request context: for work that a request may begin before its chain runs.
bool AdminTokenOrClientCertAdmits(qjwt::KeyStore kind, std::string_view role, rest::Request& r);

// Refresh-token check: a valid "uref" token on user refresh paths, "sref" on server paths.
rest::Adapter ValidateRefreshToken(qjwt::KeyStore kind);

// Finds the request's token ("Authorization" header, else the "access_token" argument) and
// verifies it with the key store of the kind. Every failure is "ErrTokenInvalidOrExpired"
// "User provided token invalid" with the underlying failure as its cause.
platform::Result<qjwt::Claims> ValidateToken(qjwt::KeyStore kind, rest::ResponseWriter& w,
                                             rest::Request& r);

// Whether the claims' "roles" may call the URL (path as sent, "?" and query when present).
bool ValidateAuthorization(std::string_view url, const qjwt::Claims& claims);

namespace detail {
// The decision of ValidateAuthorization against the given tables.
bool Authorize(std::string_view url, const qjwt::Claims& claims,
               const std::unordered_map<std::string, qjwt::AccessRule>& rules,
               const std::unordered_map<std::string, std::unordered_set<std::string>>& hierarchy);
}  // namespace detail

// Reads the RSA public key (PKCS #1) "epublickey.pem" of the directory and keeps it as the token
// client's verification key (none when the read fails); returns the read error. The directory is
// used as given; an empty one means the certificates directory of the host, else "/certs".
platform::Err InitPublicKey(const std::string& dir);

// The key kept by InitPublicKey; null before a successful load.
qjwt::PublicKey VerifyKey();

}  // namespace qjwtclient
