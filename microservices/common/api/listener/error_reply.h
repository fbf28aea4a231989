#pragma once

// The server's error replies: the plain-text one, the error document of an error, and the
// answer to whatever a handler throws.

#include <string_view>

#include "microservices/common/api/listener/http.h"
#include "microservices/common/api/listener/reply.h"
#include "shared/platform/text/error.h"

namespace rest {

// A plain-text error reply: "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// the status, and the text followed by a line feed.
void Error(ResponseWriter& w, std::string_view text, int code);

// Writes the whole error reply for `err` (which is never none): the document of a coded error,
// a peer service's own text, or the document of a plain error under "ErrInternalError".
void WriteErrorReply(ResponseWriter& w, const platform::Err& err);

// Runs the server's handler on the reply. Whatever it throws ends the request, not the
// connection: the failure is logged at error level with the route and answered 500
// "ErrInternalError" with the error document, in place of whatever the handler had written
// (the header fields set so far, the security headers among them, are kept).
void ServeCatchingFailures(const Handler& handler, ReplyWriter& w, Request& r);

}  // namespace rest
