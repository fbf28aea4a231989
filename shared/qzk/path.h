#pragma once

#include <string_view>

namespace qzk {

// The store's rules for a node path: absolute, no empty, "." or ".." component, no trailing
// slash (except the root), no NUL.
bool ValidPath(std::string_view path);

}  // namespace qzk
