#pragma once

// Request-target parsing and URL text with the escaping rules web clients expect: the path is
// percent-decoded for matching, and the client's own escaping is kept when it is a valid one.

#include <string>
#include <string_view>

#include "microservices/common/api/listener/http.h"
#include "shared/platform/text/error.h"

namespace rest {

struct URL {
  std::string scheme;
  std::string host;
  std::string path;      // decoded
  std::string raw_path;  // the path as sent, only when it differs from the canonical escaping
  std::string raw_query;
  bool force_query = false;

  // The path with the client's escaping when that is valid, else the canonical escaping.
  std::string EscapedPath() const;
  // The URL as text: [scheme "://" host] escaped path ["?" query].
  std::string String() const;
};

// Parses a request-target (origin form "/p?q", absolute form "https://h/p", or "*").
platform::Result<URL> ParseRequestURI(std::string_view target);

// The URL of a request, rebuilt from its fields (scheme and host only for an absolute-form
// target).
URL RequestURL(const Request& r);

// Percent-escapes a decoded path the canonical way.
std::string EscapePath(std::string_view path);

// Lexical clean of a slash-separated path: collapses "//", removes "." and resolves "..";
// the result is "." for an empty relative path and never ends in "/" except for "/".
std::string CleanSlashPath(std::string_view path);

}  // namespace rest
