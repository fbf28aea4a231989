#include "microservices/common/crypt/creds_file.h"

#include <vector>

namespace qcrypt {
namespace {

bool IsNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The content split at every "\n"; the piece after a last "\n" is the empty last line.
std::vector<std::string_view> Lines(std::string_view content) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(content.substr(start));
      return lines;
    }
    lines.push_back(content.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

bool StartsCredsRecord(std::string_view line) {
  if (line.starts_with('#')) return true;
  if (line.starts_with(kDbCred) || line.starts_with(kKafkaCertCred)) return true;
  std::size_t n = 0;
  while (n < line.size() && IsNameByte(line[n])) ++n;
  return n > 0 && n < line.size() && line[n] == '=';
}

std::string UpdateCredsFile(std::string_view old, std::string_view name, std::string_view record) {
  std::string out;
  if (old.empty()) {
    out.assign(record);
    out += '\n';
    return out;
  }
  const std::vector<std::string_view> lines = Lines(old);
  bool replaced = false;
  bool in_old_record = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const bool file_end = i + 1 == lines.size() && line.empty();
    if (line.starts_with(name)) {
      if (i > 0) out += '\n';
      out.append(record);
      replaced = true;
      in_old_record = true;
      continue;
    }
    if (in_old_record && !file_end && !StartsCredsRecord(line)) continue;
    in_old_record = false;
    if (i > 0) out += '\n';
    out.append(line);
  }
  if (replaced) {
    // The last record ends with its "\n" also when the old file did not.
    if (old.back() != '\n') out += '\n';
    return out;
  }
  out.assign(old);
  // A record always starts on a line of its own, even behind a last line without its "\n".
  if (out.back() != '\n') out += '\n';
  out.append(record);
  out += '\n';
  return out;
}

std::optional<std::string> ReadCredsFileRecord(std::string_view content, std::string_view name) {
  const std::vector<std::string_view> lines = Lines(content);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (!line.starts_with(name) || line.substr(name.size()).substr(0, 1) != "=") continue;
    std::string blob(line.substr(name.size() + 1));
    // The last line is empty when the file ends with the record's "\n": no part of the blob.
    for (++i; i < lines.size() && !(i + 1 == lines.size() && lines[i].empty()) &&
              !StartsCredsRecord(lines[i]);
         ++i) {
      blob += '\n';
      blob.append(lines[i]);
    }
    return blob;
  }
  return std::nullopt;
}

bool ReadsBackWhole(std::string_view blob) {
  const std::vector<std::string_view> lines = Lines(blob);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (StartsCredsRecord(lines[i])) return false;
  }
  return true;
}

}  // namespace qcrypt
