#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/qzk/conn.h"

namespace qzk::jute {

// Big-endian encoding of the store's wire records.
class Writer {
 public:
  void Int(int32_t v);
  void Long(int64_t v);
  void Bool(bool v);
  void Buffer(std::string_view v);  // length, then bytes
  void String(std::string_view v) { Buffer(v); }
  void Acls(const std::vector<ACL>& acl);
  // Raw bytes without a length.
  void Bytes(std::string_view v) { out_.append(v); }
  // The bytes with the 4-byte length prefix in front.
  std::string Framed() const;
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

// Reads a record; every read past the end or of a bad length sets failed() and returns zero
// values, so a malformed reply is noticed once at the end.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  int32_t Int();
  int64_t Long();
  bool Bool();
  std::string Buffer();  // a null buffer (-1) reads as empty
  std::string String() { return Buffer(); }
  Stat ReadStat();
  bool failed() const { return failed_; }
  bool done() const { return in_.empty(); }

 private:
  bool Take(size_t n, std::string_view* out);
  std::string_view in_;
  bool failed_ = false;
};

}  // namespace qzk::jute
