#pragma once

// What the service puts right at start, before anything reads its files: the writes that an
// earlier run of it was cut short in (a kill, a power loss).

namespace common {

// Finishes or undoes an installation of the server certificate and key (FinishServerPairInstall),
// then removes the temporary files that whole-file writes of the service's own files left
// behind, logging each; nothing else is touched.
void RecoverInterruptedWrites();

}  // namespace common
