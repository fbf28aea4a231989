#pragma once

// Turning failures into HTTP replies: the error document, the wrapper that answers a handler's
// returned error, and the error slot through which the token checks hand their failure to the
// reply.

#include "microservices/common/api/rest/http.h"
#include "shared/platform/error.h"

namespace rest {

// Runs the handler and answers the error it returns with the error document.
Handler ErrorHandler(HandlerFunc handler);

// Opens an empty error slot in the request context, runs the inner handler, and answers an
// error left in the slot with the error document.
Handler ContextErrorAdapter(Handler inner);

// Puts `err` into the request's error slot. A request without a request context is a wiring
// fault (AbortRequest, "Can't find ctx").
void SetRestHandlerError(Request& r, platform::Err err);

// Writes the whole error reply for `err` (which is never none): the document of a coded error,
// a peer service's own text, or the document of a plain error under "ErrInternalError".
void WriteErrorReply(ResponseWriter& w, const platform::Err& err);

}  // namespace rest
