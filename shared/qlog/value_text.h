#pragma once

#include <concepts>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "shared/platform/error.h"

// Text forms of logged values. Interim: a small formatter until the shared one is in.
namespace qlog::detail {

template <class T>
void AppendValue(std::string& out, const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (std::is_convertible_v<const T&, platform::Err>) {
    out += platform::ErrorText(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    std::ostringstream s;
    s << v;
    out += s.str();
  } else if constexpr (requires { v.begin(); v.end(); }) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      AppendValue(out, e);
    }
    out += ']';
  } else {
    out += "?";
  }
}

inline void ExpandOne(std::string& out, std::string_view& fmt) {
  while (!fmt.empty()) {
    const char c = fmt.front();
    fmt.remove_prefix(1);
    if (c != '%') {
      out += c;
    } else if (!fmt.empty() && fmt.front() == '%') {
      out += '%';
      fmt.remove_prefix(1);
    } else {
      while (!fmt.empty() && !std::isalpha(static_cast<unsigned char>(fmt.front())))
        fmt.remove_prefix(1);
      if (!fmt.empty()) fmt.remove_prefix(1);
      return;
    }
  }
}

template <class... Args>
std::string Expand(std::string_view fmt, const Args&... args) {
  std::string out;
  ((ExpandOne(out, fmt), AppendValue(out, args)), ...);
  std::string_view rest = fmt;
  while (!rest.empty()) ExpandOne(out, rest);
  return out;
}

}  // namespace qlog::detail
