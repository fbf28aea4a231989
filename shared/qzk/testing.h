#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/platform/error.h"
#include "shared/qzk/conn.h"

namespace qzk {

// Seams for tests of the connection logic.

// Opens a session to the address list. nullptr restores the real client over TLS.
using Connector = std::function<platform::Result<std::shared_ptr<Conn>>(
    const std::vector<std::string>& servers, std::chrono::milliseconds session_timeout)>;
void SetConnectorForTest(Connector connector);

// The pause after a failed connection attempt (3 s). nullptr restores the real sleep.
void SetPauseForTest(std::function<void(std::chrono::milliseconds)> pause);

}  // namespace qzk
