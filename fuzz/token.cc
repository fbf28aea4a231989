// The token parser and verifier. The first byte picks the mode:
//   even: the rest is token text as a client sends it;
//   odd:  the rest is "<header JSON>\0<claims JSON>", signed here with the verification key's
//         pair, so claim checks and access rules run on claims that pass the signature.
// A token may only come out valid when it carries the signature of the key.

#include "shared/qjwt/token.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "shared/platform/text/error.h"
#include "shared/qjwt/client/client.h"
#include "shared/qjwt/test_keys.h"

namespace {

qjwt::PrivateKey& Key() {
  static qjwt::PrivateKey key = qjwt::testing::NewRsaKey(2048);
  return key;
}

qjwt::KeyFunc KeyForRs256() {
  return [](const qjwt::Token& t) -> platform::Result<qjwt::PublicKey> {
    if (t.method != "RS256") return platform::Fail(platform::NewError("unexpected method"));
    return Key();
  };
}

constexpr int64_t kNow = 1'800'000'000;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Key();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    qjwt::ParseResult r = qjwt::Parse(rest, KeyForRs256(), kNow);
    if (r.token.valid && r.err) std::abort();
    platform::IgnoreError(qjwt::Base64URLDecode(rest), "only a crash counts here");
    return 0;
  }
  std::size_t nul = rest.find('\0');
  if (nul == std::string_view::npos) return 0;
  std::string token =
      qjwt::testing::MintToken("RS256", rest.substr(0, nul), rest.substr(nul + 1), Key().get());
  qjwt::ParseResult r = qjwt::Parse(token, KeyForRs256(), kNow);
  if (r.err == nullptr) {
    if (!r.token.valid) std::abort();
    (void)qjwtclient::ValidateAuthorization("/api/v1/config/setzkparams", r.token.claims);
    (void)qjwtclient::ValidateAuthorization("/api/v1/config/getnodes", r.token.claims);
  }
  return 0;
}
