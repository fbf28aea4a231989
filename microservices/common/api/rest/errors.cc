/*
 * Wraps handlers so that a failure becomes an error reply, either from the error a handler returns
 * or from one left in the request context, which must exist before the slot is touched.
 */
#include "microservices/common/api/rest/errors.h"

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
    // Clears an error left by an earlier pass, which would be answered again below.
    GetContext(r)->set_error(nullptr);
    inner(w, r);
    if (const platform::Err& err = GetContext(r)->error()) WriteErrorReply(w, err);
  };
}

void SetRestHandlerError(Request& r, platform::Err err) {
  GetContext(r)->set_error(std::move(err));
}

}  // namespace rest
