#pragma once

#include <chrono>
#include <functional>

#include "shared/qzk/qzk.h"

namespace qzk {

// Seams for tests of the connection logic.

// Opens the sessions of the shared connection. nullptr restores the real client over TLS.
void SetConnectorForTest(Connector connector);

// The pause after a failed connection attempt (3 s). nullptr restores the real sleep.
void SetPauseForTest(std::function<void(std::chrono::milliseconds)> pause);

}  // namespace qzk
