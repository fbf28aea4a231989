#include "shared/qlog/line_text.h"

#include <cstring>
#include <ctime>

namespace qlog::detail {

std::string RFC3339Local(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%02ld:%02ld", off / 3600, (off / 60) % 60);
  return out + buf;
}

std::string QualifiedName(std::string_view sig) {
  if (const size_t with = sig.rfind(" [with "); with != std::string_view::npos) {
    sig = sig.substr(0, with);
  }
  // The name is the run of characters before the first top-level "(", starting after the
  // last top-level blank before it (which ends the return type).
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < sig.size(); ++i) {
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

std::string ErrnoText(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string out = text;
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' &&
      !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

}  // namespace qlog::detail
