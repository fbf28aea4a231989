// Scale servers: both ends of the key exchange, the scale script's configuration and the
// data-scale records.

#include "config/common/scale.h"

#include "config/api/configrest/handlers.h"
#include "microservices/common/api/rest/body.h"
#include "shared/qlog/qlog.h"
#include "shared/vxterr/error.h"

namespace configrest {
namespace {

using platform::Err;

// Decoding failures are logged without a message; the error rides with the entry.
Err DecodeFailed(const vxterr::ErrorCodeT& code, std::string_view message, Err cause,
                 std::string_view module = qlog::kModQelConfig,
                 std::string_view op = qlog::kOpExecute) {
  Err err = vxterr::New(code, std::string(message), std::move(cause));
  qlog::LogFields{module, op, err}.Error();
  return err;
}

}  // namespace

// Its row admits only a verified client certificate: the product key goes, wrapped, only to
// another server of this product.
Err RegisterScaleWithQEL(rest::ResponseWriter& w, rest::Request& r) {
  common::CertInfoReq req;
  if (Err err = rest::DecodeBody(r, req)) {
    return DecodeFailed(vxterr::ErrInternalError,
                        "Error while decoding the certificate info request", err);
  }
  if (req.Configured) return nullptr;
  auto uuid = common::RegisterScaleWithQEL(req);
  if (!uuid) return uuid.error();
  rest::WriteJsonLine(w, common::CertInfoResp{*uuid}, rest::kContentTypeJsonUtf8);
  return nullptr;
}

Err RegisterScaleServer(rest::ResponseWriter&, rest::Request& r) {
  common::ServerCertBundle bundle;
  if (Err err = rest::DecodeBody(r, bundle)) {
    return DecodeFailed(vxterr::ErrInternalError, "Error while decoding the certificate request",
                        err);
  }
  return common::RegisterScaleServer(bundle);
}

Err UpdateConfigurationFileOnScale(rest::ResponseWriter&, rest::Request& r) {
  common::ScaleConfiguration config;
  if (Err err = rest::DecodeBody(r, config)) {
    return DecodeFailed(vxterr::ErrInternalError, "", err, qlog::kModQelConfig, qlog::kOpRead);
  }
  return common::UpdateConfigurationFileOnScale(config);
}

Err SetDataScaleConfigOnZK(rest::ResponseWriter&, rest::Request& r) {
  common::ScaleDataserverInfo info;
  if (Err err = rest::DecodeBody(r, info)) {
    return DecodeFailed(vxterr::ErrInvalidInputFormat,
                        "Error while decoding the datascale configuration informations", err,
                        qlog::kModConfig, qlog::kOpDataScaleConfig);
  }
  return common::SetDataScaleConfigOnZK(info);
}

}  // namespace configrest
