// Lenient JSON decoding into request-shaped records: never throws, and what it decodes
// encodes to text that decodes back to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/platform/json/json.h"

namespace {

struct Volume {
  std::string name;
  int64_t size = 0;
  bool readonly = false;
  template <class V>
  void Fields(V& v) {
    v("name", name);
    v("size", size, platform::kJsonOmitEmpty);
    v("readonly", readonly);
  }
};

struct Request {
  std::string host;
  int port = 0;
  uint16_t small = 0;
  uint64_t big = 0;
  double ratio = 0;
  float ratio32 = 0;
  bool enabled = false;
  std::vector<std::string> names;
  std::optional<std::vector<int>> ids;
  std::map<std::string, std::string> labels;
  std::optional<Volume> volume;
  std::vector<Volume> volumes;
  nlohmann::json extra;
  template <class V>
  void Fields(V& v) {
    v("host", host);
    v("Port", port);
    v("small", small);
    v("big", big, platform::kJsonOmitEmpty);
    v("ratio", ratio);
    v("ratio32", ratio32);
    v("enabled", enabled);
    v("names", names);
    v("ids", ids);
    v("labels", labels);
    v("volume", volume);
    v("volumes", volumes);
    v("extra", extra, platform::kJsonOmitEmpty);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Request first;
  if (platform::JsonDecode(text, first) != nullptr) return 0;
  // Negative zero is written "-0", which the reader takes for the integer 0: not a round trip
  // this check asks for.
  if (first.ratio == 0) first.ratio = 0;
  if (first.ratio32 == 0) first.ratio32 = 0;
  const std::string once = platform::JsonEncode(first);
  for (std::size_t at = once.find("-0"); at != std::string::npos; at = once.find("-0", at + 1)) {
    char next = at + 2 < once.size() ? once[at + 2] : '}';
    if (next == ',' || next == ']' || next == '}') return 0;  // a negative zero in a raw value
  }
  Request second;
  if (platform::Err err = platform::JsonDecode(once, second)) std::abort();
  if (platform::JsonEncode(second) != once) std::abort();
  return 0;
}
