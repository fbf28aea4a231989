/*
 * Converts between values and the store's big-endian byte records. Writer appends to one growing
 * string, while Reader consumes a view from the front, so the viewed bytes must outlive it. Each
 * read goes through Take, whose failure is sticky.
 */
#include "shared/qzk/jute.h"

namespace qzk::jute {

void Writer::Int(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  // Highest byte first: 258 is written as 0, 0, 1, 2.
  for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<char>((u >> s) & 0xff));
}

void Writer::Long(int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<char>((u >> s) & 0xff));
}

void Writer::Bool(bool v) { out_.push_back(v ? 1 : 0); }

void Writer::Buffer(std::string_view v) {
  Int(static_cast<int32_t>(v.size()));
  out_.append(v);
}

void Writer::Acls(const std::vector<ACL>& acl) {
  Int(static_cast<int32_t>(acl.size()));
  for (const ACL& a : acl) {
    Int(a.perms);
    String(a.scheme);
    String(a.id);
  }
}

// The prefix counts the body only, so 8 bytes of body give 12 in all.
std::string Writer::Framed() const {
  Writer w;
  w.Int(static_cast<int32_t>(out_.size()));
  return w.out_ + out_;
}

bool Reader::Take(size_t n, std::string_view* out) {
  if (failed_ || in_.size() < n) {
    failed_ = true;
    return false;
  }
  *out = in_.substr(0, n);
  in_.remove_prefix(n);
  return true;
}

int32_t Reader::Int() {
  std::string_view b;
  if (!Take(4, &b)) return 0;
  uint32_t u = 0;
  // Without the unsigned cast, a byte like 0xff could sign-extend and overwrite the higher bits.
  for (char c : b) u = (u << 8) | static_cast<unsigned char>(c);
  return static_cast<int32_t>(u);
}

int64_t Reader::Long() {
  std::string_view b;
  if (!Take(8, &b)) return 0;
  uint64_t u = 0;
  for (char c : b) u = (u << 8) | static_cast<unsigned char>(c);
  return static_cast<int64_t>(u);
}

bool Reader::Bool() {
  std::string_view b;
  if (!Take(1, &b)) return false;
  return b[0] != 0;
}

std::string Reader::Buffer() {
  int32_t n = Int();
  if (failed_ || n == -1) return {};
  // Must precede the cast to size_t, which would turn a negative length into a huge one.
  if (n < 0) {
    failed_ = true;
    return {};
  }
  std::string_view b;
  if (!Take(static_cast<size_t>(n), &b)) return {};
  return std::string(b);
}

Stat Reader::ReadStat() {
  // The reads must keep this wire order; together they take 68 bytes.
  Stat s;
  s.czxid = Long();
  s.mzxid = Long();
  s.ctime = Long();
  s.mtime = Long();
  s.version = Int();
  s.cversion = Int();
  s.aversion = Int();
  s.ephemeral_owner = Long();
  s.data_length = Int();
  s.num_children = Int();
  s.pzxid = Long();
  return s;
}

}  // namespace qzk::jute
