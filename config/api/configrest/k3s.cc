/*
 * Moves the host to k3s in separate steps, each a route that calls one operation in common and
 * returns its result. Two of them, PrepareForK3sHA and EnableK3s, take a body; the others ignore
 * the request. None writes a reply body.
 */
#include "config/common/k3s.h"

#include <optional>
#include <string>
#include <vector>

#include "config/api/configrest/handlers.h"
#include "microservices/common/api/rest/body.h"
#include "shared/qlog/qlog.h"
#include "shared/vxterr/error.h"

namespace configrest {
namespace {

using platform::Err;

// The log gets only the fixed text naming the step; the cause travels inside the returned error.
Err DecodeFailure(Err cause, const char* log) {
  Err err = vxterr::New(vxterr::ErrInternalError, "Error while decoding the request", cause);
  qlog::Errorf(log);
  return err;
}

}  // namespace

Err IsDataMigrateToOS(rest::ResponseWriter&, rest::Request&) { return common::IsDataMigrated(); }

Err PrepareForK3sHA(rest::ResponseWriter&, rest::Request& r) {
  common::MetaProperties ids;
  if (Err err = rest::DecodeBody(r, ids))
    return DecodeFailure(err, "Error decoding request for preparek3s");
  qlog::Debugf("Received %v", ids);
  return common::PrepareForK3sHA(ids);
}

Err LeaveSwarmAndActivateK3s(rest::ResponseWriter&, rest::Request&) {
  return common::LeaveSwarmAndActivateK3s();
}

Err EnableK3s(rest::ResponseWriter&, rest::Request& r) {
  // null and [] fail as a body that is no list of texts does, without a decoding error as cause.
  std::optional<std::vector<std::string>> hosts;
  Err err = rest::DecodeBody(r, hosts);
  // The order matters: the list may be looked into only once it is known to be present. A body of
  // null leaves hosts unset, [] sets an empty list, and ["a"] passes with one host.
  if (err || !hosts || hosts->empty())
    return DecodeFailure(err, "Error decoding request for enableha");
  qlog::Debugf("Received %v", *hosts);
  return common::EnableK3s(*hosts);
}

Err StartK3s(rest::ResponseWriter&, rest::Request&) { return common::StartK3s(); }

}  // namespace configrest
