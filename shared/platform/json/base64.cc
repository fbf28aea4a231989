/*
 * Encodes bytes three at a time into four characters, and decodes them through a reverse table
 * built at compile time. The decoder collects four 6-bit values per group; padding closes the last
 * group, after which only newlines may follow. Bytes joins both to JSON: writing goes through the
 * encoder, reading through the decoder, with "" as the result on success and an error text
 * otherwise.
 */
#include "shared/platform/json/base64.h"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "shared/platform/json/json.h"

namespace platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> DecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) m[static_cast<uint8_t>(kAlphabet[i])] = i;
  return m;
}
constexpr std::array<uint8_t, 256> kDecodeMap = DecodeMap();

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

Err Corrupt(std::size_t at) {
  return NewError("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits. "ab" gives v = 0x616200, so the indexes are 24, 22 and
    // 8, and the text is "YWI=".
    uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Group by group, so that every fault is reported at the byte that the error text names.
Result<std::string> Base64Decode(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  std::size_t si = 0;
  while (si < src.size()) {
    uint8_t group[4] = {0, 0, 0, 0};
    std::size_t len = 4;  // characters of this group that carry data
    Err trailing;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        // For "YWJjZA" si is 6 and j is 2, so the error names byte 4, where the last group began.
        return Fail(Corrupt(si - j));
      }
      const char in = src[si++];
      const uint8_t v = kDecodeMap[static_cast<uint8_t>(in)];
      if (v != kInvalid) {
        group[j] = v;
        continue;
      }
      if (IsNewline(in)) {
        // A newline takes no slot. At j = 0 the unsigned value wraps, and the loop's ++j brings it
        // back to 0.
        --j;
        continue;
      }
      if (in != '=') return Fail(Corrupt(si - 1));
      // Padding ends the data: "xx==" or "xxx=".
      if (j < 2) return Fail(Corrupt(si - 1));
      if (j == 2) {
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Fail(Corrupt(src.size()));
        if (src[si] != '=') return Fail(Corrupt(si - 1));
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      // Kept until the group is written, then returned in place of the bytes. "YQ==YQ==" gets here
      // with si at 4.
      if (si < src.size()) trailing = Corrupt(si);
      len = j;
      break;
    }
    const uint32_t v = uint32_t{group[0]} << 18 | uint32_t{group[1]} << 12 |
                       uint32_t{group[2]} << 6 | uint32_t{group[3]};
    // A len of 2 yields one byte, 3 two and 4 three. Leftover low bits are dropped, so "YR=="
    // reads as "a".
    out.push_back(static_cast<char>(v >> 16 & 0xff));
    if (len >= 3) out.push_back(static_cast<char>(v >> 8 & 0xff));
    if (len == 4) out.push_back(static_cast<char>(v & 0xff));
    if (trailing) return Fail(trailing);
  }
  return out;
}

void Bytes::JsonWriteTo(std::string& out) const { AppendJsonString(out, Base64Encode(data)); }

std::string Bytes::JsonReadFrom(const nlohmann::ordered_json& j) {
  if (j.is_null()) {
    data.clear();
    return "";
  }
  if (!j.is_string()) {
    const char* kind = j.is_boolean()  ? "bool"
                       : j.is_number() ? "number"
                       : j.is_array()  ? "array"
                                       : "object";
    return std::string("json: cannot unmarshal ") + kind + " into Go value of type []uint8";
  }
  auto decoded = Base64Decode(j.get_ref<const std::string&>());
  // A text that fails to decode leaves data as it was.
  if (!decoded) return decoded.error()->Error();
  data = std::move(*decoded);
  return "";
}

}  // namespace platform
