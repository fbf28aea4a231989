#include "microservices/common/api/listener/http.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace rest {
namespace {

bool ValidTokenChar(char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kExtra.find(c) != std::string_view::npos;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  if (!std::all_of(key.begin(), key.end(), ValidTokenChar)) return std::string(key);
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = (c == '-');
  }
  return out;
}

void Header::Add(std::string_view key, std::string_view value) {
  fields_.emplace_back(CanonicalHeaderKey(key), std::string(value));
}

void Header::Set(std::string_view key, std::string_view value) {
  Del(key);
  Add(key, value);
}

void Header::Del(std::string_view key) {
  std::string k = CanonicalHeaderKey(key);
  std::erase_if(fields_, [&](const auto& f) { return f.first == k; });
}

std::string Header::Get(std::string_view key) const {
  std::string k = CanonicalHeaderKey(key);
  for (const auto& f : fields_)
    if (f.first == k) return f.second;
  return "";
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::string k = CanonicalHeaderKey(key);
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (f.first == k) out.push_back(f.second);
  return out;
}

bool Header::Has(std::string_view key) const {
  std::string k = CanonicalHeaderKey(key);
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return f.first == k; });
}

bool ResponseWriter::WriteFile(int status, int fd, std::int64_t offset, std::int64_t length) {
  std::string body(static_cast<std::size_t>(length), '\0');
  for (std::size_t done = 0; done < body.size();) {
    ssize_t got = ::pread(fd, body.data() + done, body.size() - done,
                          static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  WriteHeader(status);
  Write(body);
  return true;
}

}  // namespace rest
