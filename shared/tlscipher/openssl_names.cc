/*
 * Translates numeric TLS identifiers into what OpenSSL takes: cipher and group names,
 * colon-separated lists of them, and protocol version constants. The single lookups return nullopt
 * for a number they don't know, and the list functions pass those lookups to one shared joiner,
 * which leaves such numbers out.
 */
#include <openssl/tls1.h>

#include <map>

#include "shared/tlscipher/tlscipher.h"

namespace tlscipher {
namespace {

// Keeps the order of ids, which matters where a list expresses preference. The separator is
// written only once out has content, so a skipped id leaves no stray colon: 0x002f, 0x1301, 0x0035
// gives "AES128-SHA:AES256-SHA". If no id is known the result is empty.
template <class Lookup>
std::string JoinNames(const std::vector<std::uint16_t>& ids, Lookup lookup) {
  std::string out;
  for (std::uint16_t id : ids) {
    if (std::optional<std::string> name = lookup(id)) {
      if (!out.empty()) out += ':';
      out += *name;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> OpenSSLCipherName(std::uint16_t suite) {
  // Built once, on the first call, and only read afterwards. A suite missing here silently drops
  // out of OpenSSLCipherList.
  static const std::map<std::uint16_t, std::string_view> kNames = {
      {0x0005, "RC4-SHA"},
      {0x000a, "DES-CBC3-SHA"},
      {0x002f, "AES128-SHA"},
      {0x0035, "AES256-SHA"},
      {0x003c, "AES128-SHA256"},
      {0x009c, "AES128-GCM-SHA256"},
      {0x009d, "AES256-GCM-SHA384"},
      {0xc007, "ECDHE-ECDSA-RC4-SHA"},
      {0xc009, "ECDHE-ECDSA-AES128-SHA"},
      {0xc00a, "ECDHE-ECDSA-AES256-SHA"},
      {0xc011, "ECDHE-RSA-RC4-SHA"},
      {0xc012, "ECDHE-RSA-DES-CBC3-SHA"},
      {0xc013, "ECDHE-RSA-AES128-SHA"},
      {0xc014, "ECDHE-RSA-AES256-SHA"},
      {0xc023, "ECDHE-ECDSA-AES128-SHA256"},
      {0xc027, "ECDHE-RSA-AES128-SHA256"},
      {0xc02f, "ECDHE-RSA-AES128-GCM-SHA256"},
      {0xc02b, "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {0xc030, "ECDHE-RSA-AES256-GCM-SHA384"},
      {0xc02c, "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {0xcca8, "ECDHE-RSA-CHACHA20-POLY1305"},
      {0xcca9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
  };
  if (auto it = kNames.find(suite); it != kNames.end()) return std::string(it->second);
  return std::nullopt;
}

std::string OpenSSLCipherList(const std::vector<std::uint16_t>& suites) {
  return JoinNames(suites, OpenSSLCipherName);
}

std::optional<std::string> OpenSSLGroupName(std::uint16_t curve) {
  switch (curve) {
    case kCurveX25519:
      return "X25519";
    case kCurveP256:
      return "P-256";
    case kCurveP384:
      return "P-384";
    case kCurveP521:
      return "P-521";
    default:
      return std::nullopt;
  }
}

std::string OpenSSLGroupList(const std::vector<std::uint16_t>& curves) {
  return JoinNames(curves, OpenSSLGroupName);
}

// Nullopt means no matching constant, so callers must check it before using the value.
std::optional<int> OpenSSLVersion(std::uint16_t version) {
  switch (version) {
    case kVersionTLS10:
      return TLS1_VERSION;
    case kVersionTLS11:
      return TLS1_1_VERSION;
    case kVersionTLS12:
      return TLS1_2_VERSION;
    case kVersionTLS13:
      return TLS1_3_VERSION;
    default:
      return std::nullopt;
  }
}

}  // namespace tlscipher
