#pragma once

#include <source_location>
#include <string>
#include <string_view>

// Pieces of a log line.
namespace qlog::detail {

// "file:function:line" of a call site, the file without directories and the function as its
// qualified name.
std::string SourceText(const std::source_location& where);

// The qualified name in a compiler's function signature ("void ns::F(int)" gives "ns::F").
std::string QualifiedName(std::string_view signature);

}  // namespace qlog::detail
