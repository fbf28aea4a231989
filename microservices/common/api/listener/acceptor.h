#pragma once

// Accepting on an event loop. The loop takes new connections between its other work, when it
// finds the listening socket readable, as it finds its connections' sockets: a connection
// costs no thread of its own and no thread switch, and a loop busy with handshakes is not
// interrupted by every connection that arrives meanwhile.

#include <sys/socket.h>

#include <functional>

#include "microservices/common/api/listener/loops.h"
#include "shared/platform/os/fd.h"
#include "shared/platform/text/error.h"

namespace rest {

// Gets each accepted connection (non-blocking, close-on-exec) and its peer's address, on the
// accepting loop's thread. Must not throw, and must hand the connection on (a posted task) rather
// than serve it: until it returns, nothing waits for the next connections, so a handler that
// blocked in it would stop the accepting.
using TakeConnection = std::function<void(platform::UniqueFd fd, const sockaddr_storage& peer)>;

// Accepts the connections of the listening socket listen_fd (which must stay open) on the loop
// until a failure stops it: up to a batch at a time, then the loop's other work. A connection is
// accepted only when its descriptor stays out of the descriptors' reserve (descriptors.h); while
// it would not, accepting waits for the connections that the reserve closes, 5 ms at a time, or,
// when there were none to close, as after a lack of descriptors, and says so on standard error.
// A failure that a lack of descriptors, buffers or memory explains (or an aborted connection) is
// logged on standard error and accepting tries again after a wait: 5 ms, then twice the last wait
// up to 1 s, back to none once a connection is accepted. Any other failure stops accepting, and
// stopped(err) runs once, on the loop's thread. Call from any thread.
void StartAccepting(Loop& loop, int listen_fd, TakeConnection take,
                    std::function<void(platform::Err)> stopped);

}  // namespace rest
