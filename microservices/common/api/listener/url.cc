/*
 * Splits a request-target into scheme, host, path and query, and turns these back into text.
 * ParseRequestURI cuts the query off first, then the scheme and authority, and gives what is left
 * to SetPath, which fills path and raw_path as a pair. EscapedPath checks that pair again on use,
 * so a raw_path that no longer decodes to path is ignored in favour of the canonical escaping.
 * CleanSlashPath stands apart from the URL type and works on plain text.
 */
#include "microservices/common/api/listener/url.h"

#include <algorithm>
#include <array>
#include <vector>

#include "shared/platform/text/strings.h"

namespace rest {
namespace {

using platform::HexDigitValue;

// Whether a byte must be escaped in a path.
constexpr bool PathNeedsEscape(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return false;
    default:
      return true;
  }
}

// Whether a client-sent path text is a valid escaping that may be kept as it is.
bool ValidEncodedPath(std::string_view s) {
  // Wider than what PathNeedsEscape leaves alone: a client may send "!", "'", "(", ")", "*", "["
  // and "]" bare, so "/a'b" stays valid while the quote in "/a\"b" does not. A "%" passes without
  // a look at its digits; EscapedPath finds bad ones when it decodes.
  static constexpr std::string_view kAllowed = "!$&'()*+,;=:@[]";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kAllowed.find(static_cast<char>(c)) != std::string_view::npos || c == '%') continue;
    if (PathNeedsEscape(c)) return false;
  }
  return true;
}

platform::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // The length test comes first so that neither digit is read past the end: in "/%4", i is 1 and
    // i + 2 equals the size 3, which fails. The substr for the message shortens itself at the end
    // of the text.
    if (i + 2 >= s.size() || HexDigitValue(s[i + 1]) < 0 || HexDigitValue(s[i + 2]) < 0) {
      std::string bad(s.substr(i, 3));
      return platform::Fail(platform::NewError("invalid URL escape \"" + bad + "\""));
    }
    out.push_back(static_cast<char>(HexDigitValue(s[i + 1]) * 16 + HexDigitValue(s[i + 2])));
    i += 2;
  }
  return out;
}

// Declared ahead because SetPath calls it; the definition below is in the same unnamed namespace.
bool NeedsNoEscape(std::string_view path);

platform::Err SetPath(URL& u, std::string_view p) {
  // The usual path has no escape to undo, and needs none to be sent.
  if (p.find('%') == std::string_view::npos) {
    u.path = std::string(p);
    // Without "%", decoding changes nothing, so raw_path is filled only when some byte would be
    // escaped on the way out: "/a'b" is stored in both fields.
    u.raw_path = NeedsNoEscape(p) ? "" : std::string(p);
    return nullptr;
  }
  auto path = Unescape(p);
  if (!path) return path.error();
  u.path = *path;
  std::string canonical = EscapePath(u.path);
  // "/a%20b" decodes to "/a b" and escapes back to itself, so raw_path stays empty. "/a%2Fb"
  // decodes to "/a/b", which escapes to "/a/b", so the sent text is kept as the sole trace of the
  // escaped slash.
  u.raw_path = (canonical == p) ? "" : std::string(p);
  return nullptr;
}

}  // namespace

namespace {

bool NeedsNoEscape(std::string_view path) {
  static constexpr auto kEscaped = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = PathNeedsEscape(static_cast<unsigned char>(c));
    return t;
  }();
  // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
  return std::none_of(path.begin(), path.end(),
                      [](char c) { return kEscaped[static_cast<unsigned char>(c)]; });
}

}  // namespace

std::string EscapePath(std::string_view path) {
  // Most paths need no escape: they are copied as they are.
  if (NeedsNoEscape(path)) return std::string(path);
  return platform::PercentEncode(path, PathNeedsEscape);
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncodedPath(raw_path)) {
    auto decoded = Unescape(raw_path);
    // Guards against a path changed after parsing: raw_path is returned only while it still
    // decodes to exactly the current path.
    if (decoded && *decoded == path) return raw_path;
  }
  // PathNeedsEscape reports "*", so the server-wide target would otherwise come out
  // percent-escaped.
  if (path == "*") return "*";
  return EscapePath(path);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!scheme.empty() || !host.empty()) out += "//" + host;
  std::string ep = EscapedPath();
  // Keeps a relative path from running into the host: host "h" and path "a" give "//h/a".
  if (!ep.empty() && ep[0] != '/' && !host.empty()) out += "/";
  out += ep;
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  return out;
}

platform::Result<URL> ParseRequestURI(std::string_view target) {
  // Checks the whole target, query included, before it is split. Reading bytes as unsigned lets
  // those from 0x80 up pass instead of counting as below 0x20.
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) {
      return platform::Fail(platform::NewError("net/url: invalid control character in URL"));
    }
  }
  URL u;
  if (target.empty()) return platform::Fail(platform::NewError("empty url"));
  if (target == "*") {
    u.path = "*";
    return u;
  }
  std::string_view rest = target;
  if (rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority path.
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return platform::Fail(platform::NewError("invalid URI for request"));
    }
    for (size_t i = 0; i < colon; ++i) {
      char c = rest[i];
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!letter && !(i > 0 && other)) {
        return platform::Fail(platform::NewError("invalid URI for request"));
      }
    }
    u.scheme = std::string(rest.substr(0, colon));
    for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest = rest.substr(colon + 1);
    if (!rest.starts_with("//"))
      return platform::Fail(platform::NewError("invalid URI for request"));
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // Drops any user information: "u:p@h:1" leaves the host "h:1". The search runs from the right,
    // so an earlier "@" goes with the dropped part.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    u.host = std::string(authority);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (platform::Err err = SetPath(u, rest)) return platform::Fail(err);
  return u;
}

URL RequestURL(const Request& r) {
  URL u;
  // Only an absolute-form target carries a scheme and host, so only that form is parsed again. If
  // parsing fails both stay empty; path and query come from the request's fields in either case.
  if (!r.target.empty() && r.target.front() != '/' && r.target != "*") {
    if (auto parsed = ParseRequestURI(r.target)) {
      u.scheme = parsed->scheme;
      u.host = parsed->host;
    }
  }
  u.path = r.path;
  u.raw_path = r.raw_path;
  u.raw_query = r.raw_query;
  u.force_query = r.force_query;
  return u;
}

namespace {

// Whether a rooted path is clean already: no empty, "." or ".." element and no slash at the end
// ("/" itself is clean).
bool CleanRooted(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  for (std::size_t i = 1; i <= p.size();) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string CleanSlashPath(std::string_view p) {
  if (CleanRooted(p)) return std::string(p);
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Running up to i == p.size() lets the empty element after a final slash be seen and skipped, so
  // "/a/" becomes "/a".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skipped
    } else if (seg == "..") {
      // A ".." removes the last named element. With none left it is dropped in a rooted path
      // ("/../a" gives "/a") but kept in a relative one: "a/../.." removes "a", then keeps "..". A
      // kept ".." is not removed by the next, so "../.." stays whole.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  // Reached by relative paths whose elements cancel out, such as "a/.."; a rooted result holds at
  // least "/".
  if (out.empty()) return ".";
  return out;
}

}  // namespace rest
