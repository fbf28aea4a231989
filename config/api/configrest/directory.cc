// The configuration-server attribute of a directory context.

#include "config/common/directory.h"

#include "config/api/configrest/handlers.h"
#include "microservices/common/api/rest/body.h"
#include "shared/qlog/qlog.h"
#include "shared/vxterr/error.h"

namespace configrest {

platform::Err SearchForQELAttributeInContext(rest::ResponseWriter& w, rest::Request& r) {
  qlog::LogFields log{qlog::kModQelConfig, qlog::kOpExecute};
  common::QelServerContextCheck req;
  if (platform::Err err = rest::DecodeBody(r, req)) {
    platform::Err coded =
        vxterr::New(vxterr::ErrInternalError, "Error while decoding the request", err);
    log.Err = coded;
    log.Error(coded);
    return coded;
  }
  auto value = common::SearchForQELConfigAttrInLdap(req.LdapHost, req.QelCaCert, req.Context);
  if (!value) {
    log.Err = value.error();
    log.Errorf("Searching LDAP Attribute qelhost-info failed : %v", value.error());
    return value.error();
  }
  // The stored text exactly; the reply's type is left to the frame.
  w.Write(value->has_value() ? **value : std::string(common::kNoConfigServers));
  return nullptr;
}

}  // namespace configrest
