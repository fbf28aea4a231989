#include "config/api/configrest/routes.h"

#include <tuple>

#include "config/api/configrest/route_rows.h"
#include "microservices/common/api/listener/error_reply.h"
#include "microservices/common/api/rest/context.h"
#include "microservices/common/api/rest/errors.h"
#include "microservices/common/api/rest/trace.h"
#include "shared/platform/json/json.h"
#include "shared/platform/os/caller.h"
#include "shared/qjwt/client/client.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/qzk.h"
#include "shared/vxterr/error.h"

namespace configrest {

namespace {

using enum Credential;

// What the compiler can hold the rows to: numbered 1, 2, ... in order; a role exactly where a
// token has one; a shared run only where the credential can be decided before the chain runs.
// The credential is looked at before the shared run: under the sanitizers the compiler cannot
// compare a function's address with null at compile time, only a null pointer.
constexpr bool RowsAreWellFormed() {
  bool ok = true;
  int next = 1;
  ForEachRouteDecl([&](const auto& row) {
    const bool has_role = row.credential == kAccess || row.credential == kAdminOrCert;
    ok = ok && row.number == next++ && has_role == !row.role.empty() &&
         ((row.credential != kAccess && row.credential != kRefresh) || row.await == nullptr);
  });
  return ok;
}
static_assert(RowsAreWellFormed(), "a row of route_rows.h is out of order or inconsistent");

template <class BodyT>
bool HoldsSecrets() {
  if constexpr (BodyT::kShape == BodyShape::kNone) {
    return false;
  } else {
    return platform::HoldsSecret<typename BodyT::Record>();
  }
}

template <class BodyT>
RouteRow RuntimeRow(const RouteDecl<BodyT>& d) {
  return {d, HoldsSecrets<BodyT>()};
}

// The scopes of one request's handler.
//
// The coordination-store calls of one request count as arrived when the request began: once the
// store could not be reached, the request's later calls fail with that error at once instead of
// dialling again, and a request that waited behind another for the same dead address takes that
// one's failure. So a request waits for one attempt sequence at most per address.
//
// The request's client is the caller of the handler's thread: work done for it alone (a
// directory operation) ends once the client has gone.
rest::HandlerFunc RequestScopes(rest::HandlerFunc handler) {
  return [handler = std::move(handler)](rest::ResponseWriter& w, rest::Request& r) {
    qzk::ConnectScope scope;
    platform::CallerScope caller([&r] { return r.ClientGone(); });
    return handler(w, r);
  };
}

// The client-certificate step: a call whose connection brought no verified client certificate
// is refused. The refusal's words are the key exchange's, the one route that takes this
// credential.
rest::Handler RequireClientCert(rest::Handler inner) {
  return [inner = std::move(inner)](rest::ResponseWriter& w, rest::Request& r) {
    if (r.client_cert_verified) return inner(w, r);
    platform::Err err = vxterr::New(vxterr::ErrAccessDenied,
                                    "The key exchange requires a verified client certificate");
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpExecute, err}.Error(err);
    rest::WriteErrorReply(w, err);
  };
}

}  // namespace

const std::vector<RouteRow>& RouteTable() {
  static const std::vector<RouteRow> kTable = [] {
    std::vector<RouteRow> table;
    table.reserve(std::tuple_size_v<decltype(kRouteRows)>);
    ForEachRouteDecl([&table](const auto& row) { table.push_back(RuntimeRow(row)); });
    return table;
  }();
  return kTable;
}

std::vector<rest::Adapter> ChainAdapters(const RouteRow& row) {
  std::vector<rest::Adapter> adapters;
  switch (row.credential) {
    case kNone:
      break;
    case kAccess:
      adapters.push_back(qjwtclient::ValidateAuthenticationToken(qjwt::KeyStoreCertificate));
      break;
    case kRefresh:
      adapters.push_back(qjwtclient::ValidateRefreshToken(qjwt::KeyStoreCertificate));
      break;
    case kClientCert:
      adapters.push_back(RequireClientCert);
      break;
    case kAdminOrCert:
      adapters.push_back(qjwtclient::ValidateAdminTokenOrClientCert(qjwt::KeyStoreCertificate,
                                                                    std::string(row.role)));
      break;
  }
  adapters.push_back(rest::ContextErrorAdapter);
  const rest::TraceForm form =
      row.holds_secrets ? rest::TraceForm::kQueryOnly : rest::TraceForm::kAll;
  if (row.chain == ChainKind::kTraceOutside) {
    adapters.push_back(rest::WithContext);
    adapters.push_back(rest::Logger(form));
  } else {
    adapters.push_back(rest::Logger(form));
    adapters.push_back(rest::WithContext);
  }
  return adapters;
}

rest::SlotKind RouteSlotKind(const RouteRow& row) {
  if (row.credential != kNone && row.credential != kClientCert) return rest::SlotKind::kAny;
  return row.directory_login ? rest::SlotKind::kCappedPart : rest::SlotKind::kCapped;
}

rest::AwaitStart AwaitedRun(const RouteRow& row, rest::Request& r) {
  if (row.await == nullptr) return nullptr;
  bool admitted = false;
  switch (row.credential) {
    case kNone:
      admitted = true;
      break;
    case kClientCert:
      admitted = r.client_cert_verified;
      break;
    case kAdminOrCert:
      admitted = qjwtclient::AdminTokenOrClientCertAdmits(qjwt::KeyStoreCertificate, row.role, r);
      break;
    case kAccess:
    case kRefresh:
      break;  // no row has both (RowsAreWellFormed)
  }
  return admitted ? row.await(r) : nullptr;
}

std::vector<rest::Route> routesInit() {
  qlog::LogFields lf{qlog::kModArest, qlog::kOpInit};
  lf.Debugf("%s\n", "Initializing Configuration service routes");
  std::vector<rest::Route> routes;
  routes.reserve(RouteTable().size());
  for (const RouteRow& row : RouteTable()) {
    rest::Handler h =
        rest::Adapt(rest::ErrorHandler(RequestScopes(row.handler)), ChainAdapters(row));
    routes.push_back({std::string(row.name), "POST", std::string(row.path), std::move(h)});
  }
  return routes;
}

}  // namespace configrest
