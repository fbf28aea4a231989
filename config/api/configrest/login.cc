// Directory login and the renewal of user tokens.

#include "config/common/login.h"

#include "config/api/configrest/handlers.h"
#include "microservices/common/api/rest/body.h"
#include "shared/qlog/qlog.h"
#include "shared/vxterr/error.h"

namespace configrest {
namespace {

using platform::Err;

// One shape for both renewal routes.
struct Renewal {
  // Text of the coded error that Renew wraps around a decode failure and returns, so it leaves the
  // handler as well as reaching the log.
  const char* decode_message;
  // Goes only to the log, as the format string of Errorf with no arguments, so it must hold no %
  // verbs.
  const char* failure_message;
  std::function<platform::Result<common::RefTokens>(const common::RefTokens&)> renew;
};

// Nothing is written to w until both the decode and the renewal have succeeded, so a returned
// error can still become the reply in the rest::ErrorHandler that routesInit puts around each
// handler.
Err Renew(rest::ResponseWriter& w, rest::Request& r, const Renewal& route) {
  common::RefTokens body;
  if (Err err = rest::DecodeBody(r, body)) {
    Err coded = vxterr::New(vxterr::ErrInvalidInputFormat, route.decode_message, err);
    qlog::LogFields{qlog::kModArest, qlog::kOpJwtUToken, coded}.Error(coded);
    return coded;
  }
  auto renewed = route.renew(body);
  if (!renewed) {
    qlog::LogFields{qlog::kModArest, qlog::kOpJwtUToken, renewed.error()}.Errorf(
        route.failure_message);
    return renewed.error();
  }
  rest::WriteJsonLine(w, *renewed, rest::kContentTypeJson);
  return nullptr;
}

}  // namespace

// Row 4 of the route table asks for no credential: LoginAdmin checks the directory credentials in
// the body, and its result supplies the uid and both tokens of the reply.
Err validateldapcreds(rest::ResponseWriter& w, rest::Request& r) {
  common::ValidateLdapRequest req;
  if (Err err = rest::DecodeBody(r, req)) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpValidate, err}.Errorf(
        "Error decoding the request: %v", err);
    return err;
  }
  auto info = common::LoginAdmin(req.LdapHost, req.LdapAdminDn, req.LdapPass, req.QelCaCert);
  if (!info) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpValidate, info.error()}.Errorf(
        "Ldap validation failed: %v", info.error());
    return info.error();
  }
  rest::WriteJsonLine(w,
                      common::ValidateLdapResponse{info->uid, info->ref_token, info->auth_token});
  return nullptr;
}

Err RefUserAuthToken(rest::ResponseWriter& w, rest::Request& r) {
  // Built once, on the first call, then shared by concurrent requests, so the lambda must keep no
  // per-request state.
  static const Renewal route{
      "Error while decoding the user's request to refresh auth token",
      "Error while refresh user's auth token",
      [](const common::RefTokens& in) -> platform::Result<common::RefTokens> {
        auto token = common::RefUserAuthToken(in.RefToken, in.AuthToken);
        if (!token) return platform::Fail(token.error());
        return common::RefTokens{"", *token};
      }};
  return Renew(w, r, route);
}

Err RefUserRefToken(rest::ResponseWriter& w, rest::Request& r) {
  static const Renewal route{
      "Error while decoding the user's request to refresh refresh token",
      "Error while refresh user's refresh token",
      [](const common::RefTokens& in) -> platform::Result<common::RefTokens> {
        auto token = common::RefUserRefToken(in.RefToken, in.AuthToken);
        if (!token) return platform::Fail(token.error());
        // Filled by position, the reverse of RefUserAuthToken: the renewed refresh token comes
        // first and the caller's auth token is not echoed.
        return common::RefTokens{*token, ""};
      }};
  return Renew(w, r, route);
}

}  // namespace configrest
