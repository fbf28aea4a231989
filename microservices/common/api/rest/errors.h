#pragma once

// Turning a route's failures into HTTP replies: the wrapper that answers a handler's returned
// error, and the error slot through which the token checks hand their failure to the reply.
// Both answer with the error document (error_reply.h).

#include "microservices/common/api/listener/http.h"
#include "shared/platform/text/error.h"

namespace rest {

// Runs the handler and answers the error it returns with the error document.
Handler ErrorHandler(HandlerFunc handler);

// Opens an empty error slot in the request context, runs the inner handler, and answers an
// error left in the slot with the error document.
Handler ContextErrorAdapter(Handler inner);

// Puts `err` into the request's error slot. A request without a request context is a wiring
// fault (AbortRequest, "Can't find ctx").
void SetRestHandlerError(Request& r, platform::Err err);

}  // namespace rest
