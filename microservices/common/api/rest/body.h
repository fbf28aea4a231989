#pragma once

// Request bodies and JSON replies of the route handlers, so that every handler reads and writes
// the same bytes:
//
//   UpdateRequest req;
//   if (platform::Err err = rest::DecodeBody(r, req)) return ...;
//   ...
//   rest::WriteJsonLine(w, reply, rest::kContentTypeJson);

#include <string_view>

#include "microservices/common/api/listener/http.h"
#include "shared/platform/json/json.h"
#include "shared/platform/text/error.h"

namespace rest {

// The content types that handlers set on JSON replies. A reply without one of its own gets the
// server's sniffed type ("text/plain; charset=utf-8" for JSON).
inline constexpr std::string_view kContentTypeJson = "application/json";
inline constexpr std::string_view kContentTypeJsonUtf8 = "application/json; charset=UTF-8";

// The routes' usual reading: the first JSON value of the body, anything after it unread; keys
// match ignoring case, unknown keys are ignored. An empty body fails with "EOF", a cut-off one
// with "unexpected EOF".
template <class T>
platform::Err DecodeBody(const Request& r, T& out) {
  return platform::JsonDecode(r.body, out);
}

// The whole body as exactly one JSON value: trailing data fails with "invalid character 'x' after
// top-level value", an empty or cut-off body with "unexpected end of JSON input".
template <class T>
platform::Err DecodeWholeBody(const Request& r, T& out) {
  return platform::JsonUnmarshal(r.body, out);
}

// Status 200 with the value as compact JSON followed by "\n" (a JSON encoder's output), under
// content_type when one is given.
template <class T>
void WriteJsonLine(ResponseWriter& w, const T& value, std::string_view content_type = {}) {
  std::string body = platform::JsonEncode(value);
  body.push_back('\n');
  if (!content_type.empty()) w.header().Set("Content-Type", content_type);
  w.Write(body);
}

// Status 200 with the value as compact JSON and nothing after it, under content_type when one
// is given.
template <class T>
void WriteJson(ResponseWriter& w, const T& value, std::string_view content_type = {}) {
  if (!content_type.empty()) w.header().Set("Content-Type", content_type);
  w.Write(platform::JsonEncode(value));
}

}  // namespace rest
