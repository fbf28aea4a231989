#include "microservices/common/api/rest/errors.h"

#include <any>
#include <exception>
#include <string>
#include <utility>

#include "microservices/common/api/rest/context.h"
#include "microservices/common/api/rest/router.h"
#include "shared/platform/json.h"
#include "shared/qlog/qlog.h"
#include "shared/vxterr/codes.h"
#include "shared/vxterr/error.h"

namespace rest {
namespace {

// The error document: {"error":{"code":...,"message":...,"detail":...}}.
struct ErrResponse {
  vxterr::RestErrorT Err;

  template <class V>
  void Fields(V& v) {
    v("error", Err);
  }
};

std::string ErrorDocument(const ErrResponse& doc) { return platform::JsonEncode(doc); }

}  // namespace

void WriteErrorReply(ResponseWriter& w, const platform::Err& err) {
  int status = 500;
  std::string body;
  if (const vxterr::Error* coded = vxterr::AsError(err)) {
    status = coded->Code().GetHTTPError();
    ErrResponse doc;
    coded->PopulateRestError(doc.Err);
    body = ErrorDocument(doc);
  } else if (const vxterr::PeerServiceError* peer = vxterr::AsPeerServiceError(err)) {
    status = peer->GetHTTPError();
    body = peer->PeerError();
  } else {
    const std::string text = platform::ErrorText(err);
    body = ErrorDocument(ErrResponse{{vxterr::ErrInternalError.text(), text, ""}});
    qlog::LogFields{std::string(qlog::kModRest), std::string(qlog::kOpHandler), nullptr}.Debugf(
        "ErrorHandler: default - ErrUnknown: %s", text);
  }
  Error(w, body, status);
}

void ServeCatchingFailures(const Handler& handler, ReplyWriter& w, Request& r) {
  std::string failure;
  try {
    handler(w, r);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  qlog::LogFields{std::string(qlog::kModRest), std::string(qlog::kOpHandler), nullptr}.Errorf(
      "Unexpected failure serving %s %s: %s", r.method, r.path, failure);
  w.Restart();
  WriteErrorReply(w,
                  vxterr::New(vxterr::ErrInternalError, "unexpected failure serving the request"));
}

Handler ErrorHandler(HandlerFunc handler) {
  return [handler = std::move(handler)](ResponseWriter& w, Request& r) {
    if (platform::Err err = handler(w, r)) WriteErrorReply(w, err);
  };
}

Handler ContextErrorAdapter(Handler inner) {
  return [inner = std::move(inner)](ResponseWriter& w, Request& r) {
    SetRequestContext(r, GetRequestContext(r)->WithValue(kRestCtxKeyError, std::any()));
    inner(w, r);
    if (platform::Err err = getResponseValue(GetRequestContext(r))) WriteErrorReply(w, err);
  };
}

void SetRestHandlerError(Request& r, platform::Err err) {
  SetRequestContext(r, GetRequestContext(r)->WithValue(kRestCtxKeyError, std::move(err)));
}

}  // namespace rest
