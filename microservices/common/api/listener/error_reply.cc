/*
 * Turns failures into complete replies. ServeCatchingFailures runs the handler and passes what it
 * throws to WriteErrorReply as a coded error; WriteErrorReply picks status and body by the kind of
 * error, and Error sends them, so the JSON document also goes out as text/plain.
 */
#include "microservices/common/api/listener/error_reply.h"

#include <exception>
#include <string>

#include "shared/platform/json/json.h"
#include "shared/platform/text/strings.h"
#include "shared/qlog/qlog.h"
#include "shared/vxterr/codes.h"
#include "shared/vxterr/error.h"

namespace rest {
namespace {

// The error document: {"error":{"code":...,"message":...,"detail":...}}.
struct ErrResponse {
  vxterr::RestErrorT Err;

  template <class V>
  void Fields(V& v) {
    v("error", Err);
  }
};

std::string ErrorDocument(const ErrResponse& doc) { return platform::JsonEncode(doc); }

}  // namespace

void Error(ResponseWriter& w, std::string_view text, int code) {
  // A length set earlier for another body would not match this text.
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  w.Write(std::string(text) + "\n");
}

void WriteErrorReply(ResponseWriter& w, const platform::Err& err) {
  int status = 500;
  std::string body;
  if (const vxterr::Error* coded = vxterr::AsError(err)) {
    status = coded->Code().GetHTTPError();
    ErrResponse doc;
    coded->PopulateRestError(doc.Err);
    body = ErrorDocument(doc);
  } else if (const vxterr::PeerServiceError* peer = vxterr::AsPeerServiceError(err)) {
    // The peer's text is sent as it stands, not wrapped in an error document.
    status = peer->GetHTTPError();
    body = peer->PeerError();
  } else {
    const std::string text = platform::ErrorText(err);
    // An error of neither kind keeps status 500, and its own text becomes the message with an
    // empty detail.
    body = ErrorDocument(ErrResponse{{vxterr::ErrInternalError.text(), text, ""}});
    qlog::LogFields{qlog::kModRest, qlog::kOpHandler}.Debugf(
        "ErrorHandler: default - ErrUnknown: %s", text);
  }
  Error(w, body, status);
}

void ServeCatchingFailures(const Handler& handler, ReplyWriter& w, Request& r) {
  std::string failure;
  try {
    handler(w, r);
    return;
  } catch (const std::exception& e) {
    // Copied because the exception object is gone once the catch block ends.
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // The failure's text goes to the log alone; the client gets the fixed message below.
  qlog::LogFields{qlog::kModRest, qlog::kOpHandler}.Errorf(
      "Unexpected failure serving %s %s: %s", platform::Cut(r.method, kMaxLoggedTarget),
      platform::Cut(r.path, kMaxLoggedTarget), failure);
  // Must come before the error reply, which sets its own status and body.
  w.Restart();
  WriteErrorReply(w,
                  vxterr::New(vxterr::ErrInternalError, "unexpected failure serving the request"));
}

}  // namespace rest
