#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "shared/platform/text/error.h"

namespace mq {

// The pause after a failed attempt to reach the brokers (3 s). nullptr restores the real sleep.
void SetPauseForTest(std::function<void(std::chrono::milliseconds)> pause);

// Where the configuration parameters are read. nullptr restores the coordination store.
void SetParamReaderForTest(
    std::function<platform::Result<std::string>(std::string_view name)> reader);

}  // namespace mq
