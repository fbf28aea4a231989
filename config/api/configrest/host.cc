// Prefix paths and small host queries.

#include "config/common/host.h"

#include <source_location>

#include "config/api/configrest/handlers.h"
#include "microservices/common/api/rest/body.h"
#include "shared/platform/os/os.h"
#include "shared/qlog/qlog.h"
#include "shared/vxterr/error.h"

namespace configrest {
namespace {

using platform::Err;

// The routes' decoding failure: logged without a message, the decoding error riding along.
template <class T>
Err Decode(const rest::Request& r, T& out,
           std::source_location where = std::source_location::current()) {
  Err err = rest::DecodeBody(r, out);
  if (!err) return nullptr;
  Err coded = vxterr::New(vxterr::ErrInternalError, "Error while decoding the request", err);
  // The default argument is evaluated at the call, so the entry is logged under the handler's
  // position and not this helper's.
  qlog::LogFields{qlog::kModQelConfig, qlog::kOpExecute, coded}.Error(where);
  return coded;
}

}  // namespace

Err UpdatePrefixPath(rest::ResponseWriter&, rest::Request& r) {
  common::InPrePath in;
  if (Err err = Decode(r, in)) return err;
  return common::UpdatePrefixPath(in);
}

// Takes the request type of the nested inzk namespace, distinct from the one UpdatePrefixPath
// decodes.
Err UpdatePrefixPathInZK(rest::ResponseWriter&, rest::Request& r) {
  // Logged ahead of decoding, so a call with a bad body leaves this trace too.
  qlog::LogFields{qlog::kModQelConfig, qlog::kOpInit}.Debug("Update Prefix Path in zookeeper");
  common::inzk::InPrePath in;
  if (Err err = Decode(r, in)) return err;
  return common::UpdatePrefixPathInZK(in);
}

// Here a failed listing is an error to the caller, unlike in ListIPAddressess. The address goes
// out as bare text, not JSON.
Err getlocalip(rest::ResponseWriter& w, rest::Request&) {
  auto addrs = common::InterfaceAddrs();
  if (!addrs) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpExecute, addrs.error()}.Error(
        "Failed to get interfaces", addrs.error());
    return addrs.error();
  }
  w.Write(common::LocalIPv4(*addrs));
  return nullptr;
}

Err ListIPAddressess(rest::ResponseWriter& w, rest::Request&) {
  // A host whose addresses cannot be listed has none to report.
  auto addrs = common::InterfaceAddrs();
  // On failure an empty list takes the same path through HostIPs, so the caller still gets a JSON
  // reply and no error.
  rest::WriteJsonLine(w, common::HostIPs(addrs ? *addrs : std::vector<common::InterfaceAddr>{}));
  return nullptr;
}

// The answer is the error itself: null says that the path exists, and no body is written.
Err DoesPathExist(rest::ResponseWriter&, rest::Request& r) {
  common::FsPath in;
  if (Err err = Decode(r, in)) return err;
  // Without the missing flag, every Stat failure counts, so a path behind a directory that may not
  // be searched is answered like an absent one.
  if (Err err = platform::Stat(in.IsPath)) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpInit, err}.Errorf("DoesPathExist - %s, err: %v\n",
                                                                    in.IsPath, err);
    return err;
  }
  return nullptr;
}

}  // namespace configrest
