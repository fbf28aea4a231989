#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/platform/error.h"
#include "shared/platform/tls_client.h"
#include "shared/qzk/conn.h"

namespace qzk {

// Seams for tests of the connection logic.

// The dial function the shared connection gives the client: TCP with the time-out, then TLS
// with the host's certificate files and version limits, the peer checked against the host part
// of the address.
platform::Result<std::unique_ptr<platform::Stream>> DialStore(std::string_view network,
                                                              std::string_view address,
                                                              std::chrono::milliseconds timeout);

// Opens a session to the address list. nullptr restores the real client over TLS.
using Connector = std::function<platform::Result<std::shared_ptr<Conn>>(
    const std::vector<std::string>& servers, std::chrono::milliseconds session_timeout)>;
void SetConnectorForTest(Connector connector);

// The pause after a failed connection attempt (3 s). nullptr restores the real sleep.
void SetPauseForTest(std::function<void(std::chrono::milliseconds)> pause);

}  // namespace qzk
