#include "shared/qjwt/token.h"

namespace qjwt {

std::string Base64URLEncode(std::string_view data) { return std::string(data); }

platform::Result<std::string> Base64URLDecode(std::string_view text) { return std::string(text); }

ParseResult Parse(std::string_view, const KeyFunc&, int64_t) {
  ParseResult r;
  r.err = platform::NewError("not built");
  return r;
}

ParseResult Parse(std::string_view text, const KeyFunc& keyfunc) { return Parse(text, keyfunc, 0); }

platform::Result<std::string> EncodeJSON(const nlohmann::json& value) { return value.dump(); }

platform::Result<std::string> SignRS256(const Claims&, const PrivateKey&) {
  return platform::Fail(platform::NewError("not built"));
}

}  // namespace qjwt
