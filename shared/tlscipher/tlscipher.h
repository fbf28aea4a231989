#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/platform/text/error.h"

// The host's TLS settings: permitted cipher suites (cipher.config) and version limits and
// curves (tls.config). Every call reads its file again, so a changed file takes effect at the
// next endpoint set-up. The kind selects the pair of files; "server" is the one in use.
namespace tlscipher {

inline constexpr std::uint16_t kVersionTLS10 = 0x0301;
inline constexpr std::uint16_t kVersionTLS11 = 0x0302;
inline constexpr std::uint16_t kVersionTLS12 = 0x0303;
inline constexpr std::uint16_t kVersionTLS13 = 0x0304;

inline constexpr std::uint16_t kCurveX25519 = 29;
inline constexpr std::uint16_t kCurveP256 = 23;
inline constexpr std::uint16_t kCurveP384 = 24;
inline constexpr std::uint16_t kCurveP521 = 25;

// IANA identifiers of the suites cipher.config permits, in file order (empty when it names
// none). When the file cannot be read, "Error reading config file <err>" goes to standard
// output and the read error is returned.
platform::Result<std::vector<std::uint16_t>> GetCipherSuit(std::string_view kind);

// Version numbers (0x0301..0x0304) and IANA group identifiers from tls.config.
std::uint16_t GetMinVersion(std::string_view kind);
std::uint16_t GetMaxVersion(std::string_view kind);
std::vector<std::uint16_t> GetCurvePreferences(std::string_view kind);

struct TLSConfig {
  std::uint16_t min_version = kVersionTLS12;
  std::uint16_t max_version = kVersionTLS13;
  std::vector<std::uint16_t> curves;
};

// Reads tls.config; never fails: a missing file or line leaves the defaults (TLS 1.2 to 1.3,
// curves X25519, P256, P384).
TLSConfig readTLSConfig(std::string_view kind);

// The names of the settings files: a suite's IANA name as cipher.config lists it
// ("TLS_RSA_WITH_RC4_128_SHA"), a version's as tls.config does ("TLS12"); nothing for an
// identifier of neither table.
std::optional<std::string> CipherSuiteName(std::uint16_t suite);
std::optional<std::string> VersionName(std::uint16_t version);

// Names for configuring OpenSSL. Unknown identifiers give nothing. The suites restrict
// TLS 1.2 and below only (SSL_CTX_set_cipher_list); TLS 1.3 keeps its default suites, and an
// empty list means the library's defaults.
// A suite's OpenSSL cipher name ("ECDHE-RSA-AES128-GCM-SHA256").
std::optional<std::string> OpenSSLCipherName(std::uint16_t suite);
// The OpenSSL names of the known suites joined by ":", for SSL_CTX_set_cipher_list.
std::string OpenSSLCipherList(const std::vector<std::uint16_t>& suites);
// A curve's OpenSSL group name ("X25519", "P-256", "P-384", "P-521").
std::optional<std::string> OpenSSLGroupName(std::uint16_t curve);
// The OpenSSL group names of the known curves joined by ":", for SSL_CTX_set1_groups_list.
std::string OpenSSLGroupList(const std::vector<std::uint16_t>& curves);
// A version number as OpenSSL's TLS1_x_VERSION, for SSL_CTX_set_min/max_proto_version.
std::optional<int> OpenSSLVersion(std::uint16_t version);

}  // namespace tlscipher
