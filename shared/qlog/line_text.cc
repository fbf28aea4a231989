/*
 * Shortens a call site to file, function and line for log output. SourceText strips the
 * directories and hands the signature to QualifiedName, which finds the name in one pass by
 * tracking bracket depth.
 */
#include "shared/qlog/line_text.h"

namespace qlog::detail {

std::string QualifiedName(std::string_view sig) {
  if (const size_t with = sig.rfind(" [with "); with != std::string_view::npos) {
    sig = sig.substr(0, with);
  }
  // The name is the run of characters before the first top-level "(", starting after the
  // last top-level blank before it (which ends the return type).
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < sig.size(); ++i) {
    // Operator names are skipped whole, since the "<" in "operator<" would otherwise count as an
    // opening bracket.
    if (sig.compare(i, 8, "operator") == 0 && (i == 0 || sig[i - 1] == ':' || sig[i - 1] == ' ')) {
      i += 8;
      if (sig.compare(i, 2, "()") == 0) {
        i += 1;
        continue;
      }
      while (i < sig.size() && sig[i] != '(') ++i;
      --i;
      continue;
    }
    const char c = sig[i];
    if (c == '<' || c == '[') {
      ++depth;
    } else if (c == '>' || c == ']') {
      --depth;
    } else if (depth == 0 && c == ' ') {
      start = i + 1;
    } else if (depth == 0 && c == '(') {
      // For "void ns::F(int)" start is 5 and i is 10, giving "ns::F". A "(" right at start, as in
      // "(anonymous namespace)::F()", belongs to the name and is only counted.
      if (i > start) return std::string(sig.substr(start, i - start));
      ++depth;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    }
  }
  return std::string(sig.substr(start));
}

std::string SourceText(const std::source_location& where) {
  std::string_view file = where.file_name() ? where.file_name() : "";
  if (const size_t slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  std::string func = where.function_name() ? QualifiedName(where.function_name()) : std::string();
  if (file.empty() || func.empty()) return "???:???:0";
  return std::string(file) + ":" + func + ":" + std::to_string(where.line());
}

}  // namespace qlog::detail
