// The configuration read-back.

#include "config/common/readback.h"

#include "config/api/configrest/handlers.h"
#include "microservices/common/api/rest/body.h"
#include "shared/qlog/qlog.h"

namespace configrest {

platform::Err getQelConfiguration(rest::ResponseWriter& w, rest::Request& r) {
  // Carries no error field, unlike the log entries in login.cc, so each message below has to spell
  // out its error through %v.
  const qlog::LogFields log{qlog::kModQelConfig, qlog::kOpExecute};
  common::GetQelConfigRequest req;
  if (platform::Err err = rest::DecodeBody(r, req)) {
    log.Errorf("Error decoding the request: %v", err);
    return err;
  }
  auto config = common::ObtainALL(req.ZkUri);
  if (!config) {
    // Logged at debug level only, but the caller still receives the error unchanged.
    log.Debugf("Failed to get existing configuration: %v", config.error());
    return config.error();
  }
  rest::WriteJsonLine(w, *config, rest::kContentTypeJson);
  return nullptr;
}

}  // namespace configrest
