#pragma once

// Stand-ins for the log facility and the duration texts while those packages are not built.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rest {

inline bool DebugEnabled() { return false; }
inline void DebugLine(const std::string&) {}
inline std::string DurationText(int64_t ns) { return std::to_string(ns) + "ns"; }
inline std::optional<int64_t> ParseDurationText(std::string_view) { return std::nullopt; }

}  // namespace rest
