/*
 * Configures one dependency of the host, chosen by the request's type, through an operation in
 * common. The script is looked for before the body is decoded, so a host without it answers that
 * error even to a malformed request.
 */
#include "config/common/dependency_config.h"

#include "config/api/configrest/handlers.h"
#include "microservices/common/api/rest/body.h"
#include "shared/qlog/qlog.h"

namespace configrest {

platform::Err configuredependency(rest::ResponseWriter& w, rest::Request& r) {
  const qlog::LogFields lf{qlog::kModQelConfig, qlog::kOpRead};
  if (platform::Err err = common::DependencyScriptMissing()) {
    lf.Errorf("Dependency script not found: %v", err);
    return err;
  }
  common::DependencyRequest req;
  if (platform::Err err = rest::DecodeBody(r, req)) {
    lf.Errorf("Failed to unmarshall the request: %v", err);
    return err;
  }
  lf.Debugf("The request type is : %v", req.DependencyType);
  auto out = common::ConfigureDependency(req);
  if (!out) return out.error();
  // Only this type has a reply body; for the others the operation's output is dropped and success
  // is an empty reply.
  if (req.DependencyType == "firewall-state") {
    rest::WriteJsonLine(w, common::FirewallResp{*out}, rest::kContentTypeJsonUtf8);
  }
  return nullptr;
}

}  // namespace configrest
