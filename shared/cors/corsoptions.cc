/*
 * Decides whether an origin is allowed by comparing its host with the names in a server
 * certificate. GetCORSOptions reads the names with getCertDNSNames and passes them to
 * OriginTestFor, which returns a test that keeps its own set of them. For a given origin the test
 * extracts the host with OriginHostname, lowercases it and looks it up. A certificate that cannot
 * be read ends the process, while an origin that cannot be parsed is simply refused.
 */
#include "shared/cors/corsoptions.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>

#include "shared/platform/net/ossl.h"
#include "shared/platform/os/os.h"
#include "shared/platform/text/strings.h"
#include "shared/platform/text/timefmt.h"

namespace cors {
namespace {

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Takes the colon along with the digits. An empty string and a bare ":" both pass, ":80a" does
// not, and the number's size is not checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Characters that may stand unescaped in a URL's host.
bool HostChar(unsigned char c) {
  // Bytes from 0x80 up pass, so a host written in raw UTF-8 is accepted.
  if (IsAlnum(c) || c >= 0x80) return true;
  static constexpr std::string_view kAllowed = "!$&'()*+,;=:[]<>\"-_.~";
  return kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

using platform::HexDigitValue;

platform::Err BadEscape(std::string_view s, size_t i) {
  return platform::NewError("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
}

// Decodes a host the way URLs allow: escapes only for non-ASCII bytes or "%25".
platform::Result<std::string> UnescapeHost(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both digits must lie inside the text: in "ab%4" the percent sign is at 2 and the size is
      // 4, so 2 + 2 >= 4 refuses it.
      if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
        return platform::Fail(BadEscape(s, i));
      }
      // A first digit below 8 means an ASCII byte, which has to be written plainly. "%41" is
      // refused, "%25" gives a percent sign and "%C3" gives the byte 0xC3.
      if (HexDigitValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return platform::Fail(
            platform::NewError("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\""));
      }
      out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
      i += 2;
      continue;
    }
    if (!HostChar(c)) {
      return platform::Fail(
          platform::NewError("invalid character \"" + std::string(1, s[i]) + "\" in host name"));
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Checks the port but leaves it, and the brackets, in the result for OriginHostname to remove. A
// bracketed host is handled separately because its address contains colons: in "[::1]:8080" only
// ":8080", after the last bracket, is taken as the port.
platform::Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with("[")) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      return platform::Fail(platform::NewError("missing ']' in host"));
    }
    if (!ValidOptionalPort(host.substr(close + 1))) {
      return platform::Fail(platform::NewError(
          "invalid port \"" + std::string(host.substr(close + 1)) + "\" after host"));
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) {
      return platform::Fail(platform::NewError("invalid port \"" + std::string(host.substr(colon)) +
                                               "\" after host"));
    }
  }
  return UnescapeHost(host);
}

// An "@" is allowed because the caller splits at the last one: "a@b@host" has the user part "a@b".
bool ValidUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (unsigned char c : s) {
    if (!IsAlnum(c) && kAllowed.find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Every percent-escape in s is well formed.
platform::Err CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0)
      return BadEscape(s, i);
    i += 2;
  }
  return nullptr;
}

std::string IPText(const unsigned char* data, int len) {
  char buf[INET6_ADDRSTRLEN] = "";
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (len == 4) {
    ::inet_ntop(AF_INET, data, buf, sizeof buf);
  } else if (len == 16 && std::equal(kMapped, kMapped + 12, data)) {
    ::inet_ntop(AF_INET, data + 12, buf, sizeof buf);
  } else if (len == 16) {
    ::inet_ntop(AF_INET6, data, buf, sizeof buf);
  }
  return buf;
}

}  // namespace

platform::Result<std::string> OriginHostname(std::string_view origin) {
  for (unsigned char c : origin) {
    if (c < 0x20 || c == 0x7f) {
      return platform::Fail(platform::NewError("net/url: invalid control character in URL"));
    }
  }
  std::string_view rest = origin;
  // The fragment goes first because it may itself contain ":", "/" or "?", which the later steps
  // would take for separators.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (platform::Err err = CheckEscapes(rest.substr(hash + 1))) return platform::Fail(err);
    rest = rest.substr(0, hash);
  }
  if (rest == "*") return std::string();
  std::string scheme;
  // Reads up to the first character that a scheme cannot contain, and only a colon there makes it
  // a scheme. "localhost:8080" therefore has the scheme "localhost" and no host, while "1host:80"
  // starts with a digit, gets no scheme and fails the colon check below.
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return platform::Fail(platform::NewError("missing protocol scheme"));
      scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with("?") && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!scheme.empty()) return std::string();  // opaque: no host
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return platform::Fail(platform::NewError("first path segment in URL cannot contain colon"));
    }
  }
  std::string host;
  if ((!scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    // From here rest holds only the path, whose escapes are checked further down.
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (!ValidUserinfo(authority.substr(0, at))) {
        return platform::Fail(platform::NewError("net/url: invalid userinfo"));
      }
      authority = authority.substr(at + 1);
    }
    auto parsed = ParseHost(authority);
    if (!parsed) return platform::Fail(parsed.error());
    host = *parsed;
  }
  if (platform::Err err = CheckEscapes(rest)) return platform::Fail(err);
  // For "[::1]" the last colon is followed by "1]", which is no port, so the address stays whole.
  // "[::1]:443" loses ":443" here and its brackets in the next step.
  if (size_t colon = host.rfind(':');
      colon != std::string::npos && ValidOptionalPort(std::string_view(host).substr(colon))) {
    host.resize(colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

OriginTest OriginTestFor(std::vector<std::string> names) {
  // Held through a shared pointer, so copies of the returned test use one read-only set. The
  // transparent comparator allows lookups by other string types.
  auto set = std::make_shared<const std::set<std::string, std::less<>>>(names.begin(), names.end());
  return [set](std::string_view origin) {
    // Empty and unparsable origins are refused before the lookup. What remains must equal a listed
    // name in full, so a subdomain of a listed name does not match by itself.
    if (origin.empty()) return false;
    auto host = OriginHostname(origin);
    if (!host) return false;
    std::string lower = *host;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return set->contains(lower);
  };
}

// Collects names in a fixed order: DNS entries, then IP addresses as text, then the subject's
// common name if it has one. Duplicates are kept, and a certificate with no names gives an empty
// list and no error.
platform::Result<std::vector<std::string>> getCertDNSNames(const std::string& path) {
  auto content = platform::ReadFile(path);
  if (!content) return platform::Fail(content.error());
  platform::BioPtr bio = platform::MemBio(*content);
  auto block = platform::ReadPemBlock(bio.get());
  // Only one block is read, so the certificate has to come first in the file; a private key ahead
  // of it makes this fail.
  if (!block || block->name != "CERTIFICATE") {
    return platform::Fail(platform::NewError("failed to decode PEM certificate"));
  }
  const std::string& der = block->bytes;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  platform::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past the bytes it parsed, so a p short of the end means extra data after the
  // certificate.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return platform::Fail(platform::NewError("x509: malformed certificate"));
  }
  std::vector<std::string> dns, ips;
  // Null when the certificate has no such extension, in which case only the common name can
  // contribute.
  platform::GeneralNamesPtr sans(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  if (sans) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans.get()); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans.get(), i);
      if (gn->type == GEN_DNS) {
        const ASN1_STRING* s = gn->d.dNSName;
        dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
      } else if (gn->type == GEN_IPADD) {
        const ASN1_STRING* s = gn->d.iPAddress;
        int n = ASN1_STRING_length(s);
        // One address of another length fails the whole read, and the names already gathered are
        // dropped.
        if (n != 4 && n != 16) {
          return platform::Fail(
              platform::NewError("x509: cannot parse IP address of length " + std::to_string(n)));
        }
        ips.push_back(IPText(ASN1_STRING_get0_data(s), n));
      }
    }
  }
  std::vector<std::string> out = dns;
  out.insert(out.end(), ips.begin(), ips.end());
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  std::string cn;
  // Starting at -1 makes the search begin with the first entry, and a negative index ends it. Each
  // hit overwrites cn, so the last common name wins.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* raw = nullptr;
    const int n = ASN1_STRING_to_UTF8(&raw, s);
    // Takes ownership at once, so the buffer OpenSSL allocated is freed on each pass. If the
    // conversion fails, n is negative and cn keeps its earlier value.
    platform::OsslBytes utf8(raw);
    if (n >= 0) cn.assign(reinterpret_cast<char*>(utf8.get()), static_cast<size_t>(n));
  }
  if (!cn.empty()) out.push_back(cn);
  return out;
}

// Does not return when the certificate cannot be read, so call it only where ending the process is
// acceptable. _Exit runs no destructors or exit handlers, hence the message is written to stderr
// first.
OriginTest GetCORSOptions(const std::string& path) {
  auto names = getCertDNSNames(path);
  if (!names) {
    platform::WriteStderrLine("Failed to parse server certificate: " +
                              platform::ErrorText(names.error()));
    std::_Exit(1);
  }
  return OriginTestFor(std::move(*names));
}

}  // namespace cors
