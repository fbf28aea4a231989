#pragma once

// Standard Base64 (RFC 4648 alphabet, with padding), read strictly, and the JSON form of a byte
// list that goes with it.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "shared/platform/text/error.h"

namespace platform {

std::string Base64Encode(std::string_view data);

// Decodes text: "\r" and "\n" are skipped anywhere, padding is required, and a
// fault is "illegal base64 data at input byte N" (N: the bad character, the start of an
// incomplete last group, or a misplaced "=").
Result<std::string> Base64Decode(std::string_view text);

// A JSON field holding bytes, as stored records hold them: a Base64 text. null reads as no
// bytes; any other kind of value is a type error.
struct Bytes {
  std::string data;

  void JsonWriteTo(std::string& out) const;
  std::string JsonReadFrom(const nlohmann::ordered_json& j);
};

}  // namespace platform
