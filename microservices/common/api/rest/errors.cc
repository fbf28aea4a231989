#include "microservices/common/api/rest/errors.h"

#include <any>
#include <string>
#include <utility>

#include "microservices/common/api/rest/context.h"

namespace rest {
namespace {

std::string JsonText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

void WriteErrorReply(ResponseWriter& w, const platform::Err& err) {
  int status = 500;
  std::string body = "{\"error\":{\"code\":\"ErrInternalError\",\"message\":" +
                     JsonText(platform::ErrorText(err)) + ",\"detail\":\"\"}}";
  Header& h = w.header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(body + "\n");
}

Handler ErrorHandler(HandlerFunc handler) {
  return [handler = std::move(handler)](ResponseWriter& w, Request& r) {
    if (platform::Err err = handler(w, r)) WriteErrorReply(w, err);
  };
}

Handler ContextErrorAdapter(Handler inner) {
  return [inner = std::move(inner)](ResponseWriter& w, Request& r) {
    SetRequestContext(r, GetRequestContext(r)->WithValue(kRestCtxKeyError, std::any()));
    inner(w, r);
    if (platform::Err err = getResponseValue(GetRequestContext(r))) WriteErrorReply(w, err);
  };
}

void SetRestHandlerError(Request& r, platform::Err err) {
  SetRequestContext(r, GetRequestContext(r)->WithValue(kRestCtxKeyError, std::move(err)));
}

}  // namespace rest
