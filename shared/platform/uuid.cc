/*
 * Builds a version 4 UUID from 16 OpenSSL random bytes, with the version and variant bits set by
 * masks.
 */
#include "shared/platform/uuid.h"

#include <openssl/rand.h>

namespace platform {

Result<std::string> NewRandomUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Fail(NewError("crypto/rand: no random bytes"));
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

}  // namespace platform
