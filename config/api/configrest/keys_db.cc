// The key pair, the schemas and the stored database credentials and connection parameters.

#include "config/common/keys_db.h"

#include "config/api/configrest/handlers.h"
#include "microservices/common/api/rest/body.h"
#include "shared/qlog/qlog.h"
#include "shared/vxterr/error.h"

namespace configrest {
namespace {

using platform::Err;

Err DecodeFailed(Err cause) {
  Err err = vxterr::New(vxterr::ErrInternalError, "Error while decoding the request", cause);
  qlog::LogFields{qlog::kModQelConfig, qlog::kOpExecute, err}.Error();
  return err;
}

}  // namespace

Err CreateChainCerts(rest::ResponseWriter&, rest::Request&) { return common::CreateChainCerts(); }

Err InitializeKeysAndDB(rest::ResponseWriter&, rest::Request& r) {
  qlog::LogFields{qlog::kModQelConfig, qlog::kOpHandler}.Debug("METHOD POST called");
  common::ZkURI req;
  // The whole body is one JSON value: text after it is refused.
  if (Err err = rest::DecodeWholeBody(r, req)) {
    return vxterr::New(vxterr::ErrInvalidInputFormat, "JSON Unmarshalling failed", err);
  }
  return common::InitializeKeysAndDB(req);
}

Err UpdateDbCreds(rest::ResponseWriter&, rest::Request& r) {
  common::DbUpdateRequest req;
  if (Err err = rest::DecodeBody(r, req)) return DecodeFailed(err);
  return common::UpdateDbCreds(req);
}

Err UpdateDBConnParam(rest::ResponseWriter&, rest::Request& r) {
  common::DbUpdateConnParam req;
  if (Err err = rest::DecodeBody(r, req)) return DecodeFailed(err);
  return common::UpdateDBConnParam(req);
}

}  // namespace configrest
