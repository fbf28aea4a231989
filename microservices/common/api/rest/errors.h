#pragma once

// Turning failures into HTTP replies: the error document, the wrapper that answers a handler's
// returned error, the error slot through which the token checks hand their failure to the
// reply, and the server's answer to whatever a handler throws.

#include "microservices/common/api/rest/http.h"
#include "microservices/common/api/rest/reply.h"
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

// Runs the server's handler on the reply. Whatever it throws ends the request, not the
// connection: the failure is logged at error level with the route and answered 500
// "ErrInternalError" with the error document, in place of whatever the handler had written
// (the header fields set so far, the security headers among them, are kept).
void ServeCatchingFailures(const Handler& handler, ReplyWriter& w, Request& r);

// Writes the whole error reply for `err` (which is never none): the document of a coded error,
// a peer service's own text, or the document of a plain error under "ErrInternalError".
void WriteErrorReply(ResponseWriter& w, const platform::Err& err);

}  // namespace rest
