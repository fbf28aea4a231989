/*
 * Turns the host's tls.config into version limits and a list of curves. readTLSConfig starts from
 * the defaults held in TLSConfig and overwrites them line by line, with two name tables turning
 * words into protocol numbers. The three getters each run that whole read again and keep one
 * field. Nothing is cached, so two getters called in a row can see different contents if the file
 * changes between them.
 */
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

std::string getTLSConfigPath(std::string_view kind) {
  return kind == "server" ? platform::HostPath(platform::kTlsConfigFile) : "";
}

std::optional<std::uint16_t> versionByName(std::string_view name) {
  static const std::map<std::string_view, std::uint16_t> kVersions = {
      {"TLS10", kVersionTLS10},
      {"TLS11", kVersionTLS11},
      {"TLS12", kVersionTLS12},
      {"TLS13", kVersionTLS13},
  };
  if (auto it = kVersions.find(name); it != kVersions.end()) return it->second;
  return std::nullopt;
}

std::optional<std::uint16_t> curveByName(std::string_view name) {
  static const std::map<std::string_view, std::uint16_t> kCurves = {
      {"X25519", kCurveX25519},
      {"P256", kCurveP256},
      {"P384", kCurveP384},
      {"P521", kCurveP521},
  };
  if (auto it = kCurves.find(name); it != kCurves.end()) return it->second;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> VersionName(std::uint16_t version) {
  switch (version) {
    case kVersionTLS10:
      return "TLS10";
    case kVersionTLS11:
      return "TLS11";
    case kVersionTLS12:
      return "TLS12";
    case kVersionTLS13:
      return "TLS13";
    default:
      return std::nullopt;
  }
}

TLSConfig readTLSConfig(std::string_view kind) {
  TLSConfig config;
  if (platform::Result<std::string> content = platform::ReadFile(getTLSConfigPath(kind))) {
    static constexpr std::string_view kMin = "min_version=";
    static constexpr std::string_view kMax = "max_version=";
    for (std::string_view raw : detail::SplitLines(*content)) {
      const std::string_view line = platform::TrimSpace(raw);
      if (line.empty() || line.front() == '#') continue;
      if (line.starts_with(kMin)) {
        // A name outside the table leaves the value set so far, so TLS10, TLS12 and "bad" on
        // successive lines end at TLS12.
        if (auto v = versionByName(platform::TrimSpace(line.substr(kMin.size())))) {
          config.min_version = *v;
        }
      } else if (line.starts_with(kMax)) {
        if (auto v = versionByName(platform::TrimSpace(line.substr(kMax.size())))) {
          config.max_version = *v;
        }
      } else if (auto curve = curveByName(line)) {
        // Order and repeats are kept: P384, X25519, P384 gives {24, 29, 24}.
        config.curves.push_back(*curve);
      }
    }
  }
  // Filled in after the loop, so that one valid curve line replaces the whole default list instead
  // of adding to it. P521 is therefore used only when the file names it.
  if (config.curves.empty()) config.curves = {kCurveX25519, kCurveP256, kCurveP384};
  return config;
}

std::uint16_t GetMinVersion(std::string_view kind) { return readTLSConfig(kind).min_version; }

std::uint16_t GetMaxVersion(std::string_view kind) { return readTLSConfig(kind).max_version; }

std::vector<std::uint16_t> GetCurvePreferences(std::string_view kind) {
  return readTLSConfig(kind).curves;
}

}  // namespace tlscipher
