#pragma once

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

// Pieces of a log line.
namespace qlog::detail {

// Local time, RFC 3339 with whole seconds and the zone offset ("Z" for UTC).
std::string RFC3339Local(std::chrono::system_clock::time_point t);

// "file:function:line" of a call site, the file without directories and the function as its
// qualified name.
std::string SourceText(const std::source_location& where);

// The qualified name in a compiler's function signature ("void ns::F(int)" gives "ns::F").
std::string QualifiedName(std::string_view signature);

// An errno value as the OS error text ("no space left on device").
std::string ErrnoText(int err);

}  // namespace qlog::detail
