#pragma once

#include <string>
#include <string_view>

#include "shared/platform/text/format.h"

// Text forms of logged values, with the shared formatter of shared/platform/text/format.h.
namespace qlog::detail {

// Appends a value as "%v" prints it.
template <class T>
void AppendValue(std::string& out, const T& v) {
  platform::AppendFormatValue(out, platform::FmtArg(v));
}

template <class... Args>
std::string Expand(std::string_view fmt, const Args&... args) {
  return platform::Sprintf(fmt, args...);
}

// Appends the expanded format to out.
template <class... Args>
void AppendExpanded(std::string& out, std::string_view fmt, const Args&... args) {
  platform::AppendSprintf(out, fmt, args...);
}

}  // namespace qlog::detail
