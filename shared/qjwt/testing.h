#pragma once

// The key stores for tests (library qjwt_testing).

namespace qjwt {

// Empties every slot, as at process start.
void ResetForTest();

}  // namespace qjwt
