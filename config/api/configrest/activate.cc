/*
 * Runs the activation and docker subnet scripts on request. Each handler decodes its body into a
 * request structure through the shared Decode, then hands the script name, and for the subnet
 * script the subnet too, to the operation in common. The operation's result is returned unchanged,
 * and nothing is written to the reply.
 */
#include "config/common/activate.h"

#include <string>

#include "config/api/configrest/handlers.h"
#include "microservices/common/api/rest/body.h"
#include "shared/qlog/qlog.h"
#include "shared/vxterr/error.h"

namespace configrest {
namespace {

using platform::Err;

// Null means req is filled. Otherwise the failure has already been logged, so callers only return
// it.
template <class T>
Err Decode(const rest::Request& r, T& req) {
  Err err = rest::DecodeBody(r, req);
  if (!err) return nullptr;
  Err failure = vxterr::New(vxterr::ErrInternalError, "Error while decoding the request", err);
  qlog::LogFields{qlog::kModQelConfig, qlog::kOpExecute, failure}.Error();
  return failure;
}

}  // namespace

Err RunActivateScript(rest::ResponseWriter&, rest::Request& r) {
  common::ActivateScriptType req;
  if (Err err = Decode(r, req)) return err;
  return common::RunActivateScript(req.ScriptName);
}

Err RunDockerSubenetScript(rest::ResponseWriter&, rest::Request& r) {
  common::NetworkScriptType req;
  if (Err err = Decode(r, req)) return err;
  return common::RunDockerSubnetScript(req.ScriptName, req.DockerSubnet);
}

Err RunHAActivateScript(rest::ResponseWriter&, rest::Request& r) {
  common::ActivateScriptType req;
  if (Err err = Decode(r, req)) return err;
  return common::RunHAActivateScript(req.ScriptName);
}

}  // namespace configrest
