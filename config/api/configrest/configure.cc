// The whole-configuration apply.

#include "config/common/configure.h"

#include "config/api/configrest/handlers.h"
#include "microservices/common/api/rest/body.h"
#include "shared/qlog/qlog.h"

namespace configrest {

// Decodes the whole configuration and applies it in one call. The certificate paths and the
// Zookeeper address go as separate arguments, the remaining settings through ParamsOf.
platform::Err configureqel(rest::ResponseWriter&, rest::Request& r) {
  common::UpdateAllRequest req;
  if (platform::Err err = rest::DecodeBody(r, req)) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpValidate, err}.Errorf(
        "Error decoding the request: %v", err);
    return err;
  }
  platform::Err err = common::UpdateALL(req.QelCaCert, req.QelServerCert, req.QelServerKey,
                                        req.ZkUri, common::ParamsOf(req));
  // Success and failure share the return below; this branch only adds the log entry.
  if (err) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpExecute, err}.Errorf(
        "QEL Configuration failed: %v", err);
  }
  return err;
}

}  // namespace configrest
