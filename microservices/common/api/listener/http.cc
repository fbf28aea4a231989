#include "microservices/common/api/listener/http.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace rest {
namespace {

constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool ValidTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

// The canonical form of each character of a key: at the start of a word (the key's start, or
// after "-") and within one; 0 for a character outside the token set.
struct CanonicalChars {
  std::array<char, 256> first{};
  std::array<char, 256> within{};
};
constexpr CanonicalChars kCanonical = [] {
  CanonicalChars t;
  for (int c = 0; c < 256; ++c) {
    if (!kTokenChars[c]) continue;
    t.first[c] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    t.within[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return t;
}();

// Compares stored keys with CanonicalHeaderKey(key) without making it: the fields are looked
// up on every request, by the listener and by every wrapper.
class KeyMatch {
 public:
  explicit KeyMatch(std::string_view key) : key_(key) {}
  // Whether the canonical key `stored` is the key's canonical form.
  bool operator()(std::string_view stored) const {
    if (stored.size() != key_.size()) return false;
    const std::array<char, 256>* table = &kCanonical.first;
    for (std::size_t i = 0; i < key_.size(); ++i) {
      const char c = (*table)[static_cast<unsigned char>(key_[i])];
      // A key with a character outside the token set is kept as given.
      if (c == 0) return stored == key_;
      if (stored[i] != c) return !Valid() && stored == key_;
      table = c == '-' ? &kCanonical.first : &kCanonical.within;
    }
    return true;
  }

 private:
  bool Valid() const {
    if (valid_ < 0) {
      valid_ = std::all_of(key_.begin(), key_.end(), ValidTokenChar) ? 1 : 0;
    }
    return valid_ == 1;
  }

  std::string_view key_;
  mutable int valid_ = -1;  // whether every character is a token's, once asked
};

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  const std::array<char, 256>* table = &kCanonical.first;
  for (char& c : out) {
    const char canonical = (*table)[static_cast<unsigned char>(c)];
    if (canonical == 0) return std::string(key);
    c = canonical;
    table = canonical == '-' ? &kCanonical.first : &kCanonical.within;
  }
  return out;
}

void Header::Add(std::string_view key, std::string_view value) {
  // Room for the usual number of fields at once, instead of growing one by one.
  if (fields_.capacity() == 0) fields_.reserve(8);
  fields_.emplace_back(CanonicalHeaderKey(key), std::string(value));
}

void Header::Set(std::string_view key, std::string_view value) {
  Del(key);
  Add(key, value);
}

void Header::Del(std::string_view key) {
  const KeyMatch match(key);
  std::erase_if(fields_, [&](const auto& f) { return match(f.first); });
}

std::string Header::Get(std::string_view key) const {
  const std::string* value = Find(key);
  return value ? *value : std::string();
}

const std::string* Header::Find(std::string_view key) const {
  const KeyMatch match(key);
  for (const auto& f : fields_)
    if (match(f.first)) return &f.second;
  return nullptr;
}

std::vector<std::string> Header::Values(std::string_view key) const {
  const KeyMatch match(key);
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (match(f.first)) out.push_back(f.second);
  return out;
}

bool Header::Has(std::string_view key) const {
  const KeyMatch match(key);
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return match(f.first); });
}

bool ReadFileRange(int fd, std::int64_t offset, std::int64_t length, std::string& out) {
  out.resize(static_cast<std::size_t>(length));
  for (std::size_t done = 0; done < out.size();) {
    ssize_t got = ::pread(fd, out.data() + done, out.size() - done,
                          static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool ResponseWriter::WriteFile(int status, int fd, std::int64_t offset, std::int64_t length) {
  std::string body;
  if (!ReadFileRange(fd, offset, length, body)) return false;
  WriteHeader(status);
  Write(body);
  return true;
}

}  // namespace rest
