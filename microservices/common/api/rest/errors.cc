#include "microservices/common/api/rest/errors.h"

#include <any>
#include <utility>

#include "microservices/common/api/listener/error_reply.h"
#include "microservices/common/api/rest/context.h"

namespace rest {

Handler ErrorHandler(HandlerFunc handler) {
  return [handler = std::move(handler)](ResponseWriter& w, Request& r) {
    if (platform::Err err = handler(w, r)) WriteErrorReply(w, err);
  };
}

Handler ContextErrorAdapter(Handler inner) {
  return [inner = std::move(inner)](ResponseWriter& w, Request& r) {
    SetRequestContext(r, GetContext(r)->WithValue(kRestCtxKeyError, std::any()));
    inner(w, r);
    if (platform::Err err = getResponseValue(GetContext(r))) WriteErrorReply(w, err);
  };
}

void SetRestHandlerError(Request& r, platform::Err err) {
  SetRequestContext(r, GetContext(r)->WithValue(kRestCtxKeyError, std::move(err)));
}

}  // namespace rest
