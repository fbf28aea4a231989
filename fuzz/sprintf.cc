// The formatter with fuzzed formats: the bytes up to the first NUL are the format, the rest
// pick the arguments. Any format and argument list must format without throwing.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shared/platform/text/format.h"

namespace {

struct Pair {
  std::string name;
  int value = 0;
  template <class V>
  void Fields(V& v) const {
    v("Name", name);
    v("Value", value);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  const void* nul = std::memchr(begin, 0, size);
  std::size_t flen = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - begin) : size;
  std::string_view format(begin, flen);
  // Without a NUL the whole input is the format and no arguments are picked; otherwise the +1
  // skips the NUL itself.
  std::string_view rest = flen < size ? std::string_view(begin + flen + 1, size - flen - 1) : "";

  std::vector<platform::FmtArg> args;
  // Each byte adds one argument, up to 16. The index moves by one even when a case reads several
  // bytes, so the bytes of a string also pick the arguments that follow.
  for (std::size_t i = 0; i < rest.size() && args.size() < 16; ++i) {
    unsigned char pick = static_cast<unsigned char>(rest[i]);
    // The kind comes from the unsigned byte and the number from the signed one. Byte 0x85 is 133,
    // so 133 % 12 picks case 1, and as -123 it gives n = -974037.
    int64_t n = static_cast<int8_t>(pick) * 7919;
    switch (pick % 12) {
      case 0:
        args.emplace_back(std::string(rest.substr(i, 8)));
        break;
      case 1:
        args.emplace_back(n);
        break;
      case 2:
        // Unsigned arithmetic wraps by definition, so a negative n becomes a huge value without
        // undefined overflow.
        args.emplace_back(static_cast<uint64_t>(n) * 1000003u);
        break;
      case 3:
        args.emplace_back(pick % 2 == 0);
        break;
      case 4:
        args.emplace_back(static_cast<double>(n) / 3.0);
        break;
      case 5:
        args.emplace_back(std::numeric_limits<double>::infinity() * (n < 0 ? -1 : 1));
        break;
      case 6:
        args.emplace_back(platform::NewError(std::string(rest.substr(i, 4))));
        break;
      case 7:
        args.emplace_back(nullptr);
        break;
      case 8:
        args.emplace_back(std::vector<int>{static_cast<int>(n), 2, 3});
        break;
      case 9:
        args.emplace_back(std::map<std::string, int>{{"a", 1}, {std::string(1, rest[i]), 2}});
        break;
      case 10:
        // Stays finite: n is at most about a million in size, so the product is near 1e36, below
        // the float maximum.
        args.emplace_back(static_cast<float>(n) * 1e30f);
        break;
      default:
        args.emplace_back(static_cast<char>(pick));
        break;
    }
  }
  (void)platform::SprintfArgs(format, args);
  (void)platform::SprintListArgs(args);
  (void)platform::Sprintf(format, std::string(format), static_cast<int>(size), 3.5);
  // The formatted texts are dropped, so an input fails only by crashing or by an exception leaving
  // this function.
  return 0;
}
