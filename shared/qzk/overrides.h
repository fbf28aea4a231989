#pragma once

// What the seams of testing.h have put in place of the real connector and pause; empty
// functions when nothing has been set.

#include <chrono>
#include <functional>

#include "shared/qzk/qzk.h"

namespace qzk {

Connector ConnectorOverride();
std::function<void(std::chrono::milliseconds)> PauseOverride();

}  // namespace qzk
