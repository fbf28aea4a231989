/*
 * Reads the cipher configuration, one suite name per line, and turns it into numeric suite ids;
 * CipherSuiteName does the reverse. Both directions use the table from buildCipherMap, so a suite
 * added there is known to both. GetCipherSuit reports a failed read on standard output and also
 * returns the error.
 */
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/platform/text/strings.h"
#include "shared/tlscipher/config_lines.h"
#include "shared/tlscipher/tlscipher.h"

namespace tlscipher {
namespace {

// The transparent std::less<> lets getCipherSuits look up a string_view without building a string
// for each line.
std::map<std::string, std::uint16_t, std::less<>> buildCipherMap() {
  return {
      {"TLS_RSA_WITH_RC4_128_SHA", 0x0005},
      {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", 0x000a},
      {"TLS_RSA_WITH_AES_128_CBC_SHA", 0x002f},
      {"TLS_RSA_WITH_AES_256_CBC_SHA", 0x0035},
      {"TLS_RSA_WITH_AES_128_CBC_SHA256", 0x003c},
      {"TLS_RSA_WITH_AES_128_GCM_SHA256", 0x009c},
      {"TLS_RSA_WITH_AES_256_GCM_SHA384", 0x009d},
      {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", 0xc007},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", 0xc009},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", 0xc00a},
      {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", 0xc011},
      {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", 0xc012},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", 0xc013},
      {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0xc014},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", 0xc023},
      {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", 0xc027},
      {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", 0xc02f},
      {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", 0xc02b},
      {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", 0xc030},
      {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", 0xc02c},
      {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca8},
      {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", 0xcca9},
  };
}

std::string cipherConfigPath(std::string_view kind) {
  // Only "server" has a configuration file; any other kind yields an empty path, which names no
  // file.
  return kind == "server" ? platform::HostPath(platform::kCipherConfigFile) : "";
}

platform::Result<std::string> readConfigFile(std::string_view kind) {
  return platform::ReadFile(cipherConfigPath(kind));
}

std::vector<std::uint16_t> getCipherSuits(std::string_view content) {
  const auto table = buildCipherMap();
  std::vector<std::uint16_t> suites;
  for (std::string_view line : detail::SplitLines(content)) {
    // Names must match exactly, including case, once the surrounding white space is gone. Blank
    // and unknown lines are skipped without an error, while order and duplicates are kept, so a
    // readable file with no known name gives an empty list, not a failure.
    if (auto it = table.find(platform::TrimSpace(line)); it != table.end()) {
      suites.push_back(it->second);
    }
  }
  return suites;
}

}  // namespace

std::optional<std::string> CipherSuiteName(std::uint16_t suite) {
  // The table is keyed by name, so finding an id takes a scan; each id occurs once, so the first
  // match is the only one.
  for (const auto& [name, id] : buildCipherMap()) {
    if (id == suite) return name;
  }
  return std::nullopt;
}

platform::Result<std::vector<std::uint16_t>> GetCipherSuit(std::string_view kind) {
  platform::Result<std::string> content = readConfigFile(kind);
  if (!content) {
    const std::string line =
        "Error reading config file " + platform::ErrorText(content.error()) + "\n";
    // Straight to the descriptor, like the log lines that share standard output.
    for (std::string_view rest = line; !rest.empty();) {
      // write may accept only part of the line, so the loop goes on with the rest and retries
      // after a signal. Any other failure just ends the output; the caller still gets the read
      // error.
      const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return platform::Fail(content.error());
  }
  return getCipherSuits(*content);
}

}  // namespace tlscipher
