#pragma once

// The key stores in place, one slot per kind (keystore.cc), shared with the package's test
// library (testing.cc), which empties them.

#include <array>
#include <atomic>
#include <memory>

#include "shared/qjwt/keystore.h"

namespace qjwt::detail {

// Filled on the start-up thread before any request thread runs; read on every token check,
// without a lock.
extern std::array<std::atomic<std::shared_ptr<KeyStoreManager>>, 2> slots;
extern std::array<std::atomic<const KeyStoreManager*>, 2> current;

}  // namespace qjwt::detail
