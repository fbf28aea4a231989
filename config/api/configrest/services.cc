/*
 * Turns service-control requests into calls on the common service functions. Where a request names
 * a service, its body is decoded first and a decoding error ends the call before anything is run;
 * failures of the service call are then logged and returned. The start and image-loading handlers
 * read no body and return their result unlogged.
 */
#include "config/common/services.h"

#include <string>

#include "config/api/configrest/handlers.h"
#include "microservices/common/api/rest/body.h"
#include "shared/qlog/qlog.h"

namespace configrest {
namespace {

using platform::Err;

// Logs a decoding failure itself, so the handlers return the error without a second entry.
Err DecodeServiceName(const rest::Request& r, common::ServiceName& req) {
  Err err = rest::DecodeBody(r, req);
  if (err) qlog::Errorf("Failed to unmarshall the request: %v", err);
  return err;
}

}  // namespace

Err restartService(rest::ResponseWriter&, rest::Request& r) {
  common::ServiceName req;
  if (Err err = DecodeServiceName(r, req)) return err;
  if (Err err = common::RestartService(req.Service, req.Action)) {
    qlog::Errorf("Service restart failed: %v", err);
    return err;
  }
  return nullptr;
}

Err enableDisableService(rest::ResponseWriter&, rest::Request& r) {
  common::ServiceName req;
  if (Err err = DecodeServiceName(r, req)) return err;
  if (Err err = common::EnableDisableService(req.Service, req.Action)) {
    qlog::Error(err);
    return err;
  }
  return nullptr;
}

// Passes on Service alone; Action plays no part here.
Err checkServiceStatus(rest::ResponseWriter&, rest::Request& r) {
  common::ServiceName req;
  if (Err err = DecodeServiceName(r, req)) return err;
  if (Err err = common::CheckServiceStatus(req.Service)) {
    qlog::Errorf("Service Status check failed: %v", err);
    return err;
  }
  return nullptr;
}

Err startqelservices(rest::ResponseWriter&, rest::Request&) { return common::StartQelServices(); }

Err loaddockerimages(rest::ResponseWriter&, rest::Request&) { return common::LoadDockerImages(); }

}  // namespace configrest
