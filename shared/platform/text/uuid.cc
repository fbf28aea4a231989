/*
 * Makes version 4 UUIDs from OpenSSL's random bytes and tests whether text has the canonical form.
 */
#include "shared/platform/text/uuid.h"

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
    // Dashes before these bytes land at text positions 8, 13, 18 and 23, the ones IsCanonicalUUID
    // expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

bool IsCanonicalUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      // Upper-case digits are refused below, so equal UUIDs in this form compare equal as text.
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace platform
