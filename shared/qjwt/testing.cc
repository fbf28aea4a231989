/*
 * Stores null into each element of the slots and current arrays.
 */
#include "shared/qjwt/testing.h"

#include "shared/qjwt/keystore_slots.h"

namespace qjwt {

void ResetForTest() {
  for (auto& s : detail::slots) s.store(nullptr);
  for (auto& c : detail::current) c.store(nullptr);
}

}  // namespace qjwt
