#pragma once

// Start-up of the HTTPS service: routes and router, origin rule, CA pool, TLS settings, token
// keys, and the listener on a thread of its own.

#include <cstdint>
#include <string>
#include <string_view>

#include "microservices/common/api/listener/http.h"
#include "shared/platform/text/error.h"

namespace configrest {

// Builds everything that serves requests and starts the listener task. Returns once the task
// runs (not once the port is bound), or with the error of a failed step; ends the process
// itself for the fatal failures (unreadable server certificate, empty CA directory, a
// listener that cannot start or stops). Every failure, returned or fatal, has written one line
// naming its step and cause to standard error.
platform::Err Start(const std::string& port, int64_t readheadertimeout, int64_t writetimeout);

// Set "Strict-Transport-Security" and "X-Frame-Options" before the inner handler runs.
rest::Handler hstsMiddleware(rest::Handler inner);
rest::Handler XFrameOptionHandler(rest::Handler inner);

}  // namespace configrest
