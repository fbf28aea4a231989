#pragma once

// The listener's reading of HTTP/1.x requests, apart from any socket: bytes go in as they
// arrive, and out come the request, the point at which its header is complete, or the reply
// that refuses it. The framing rules are strict where a lax reading would let one request's
// bytes be taken as another's: a Transfer-Encoding that does not end in "chunked" is refused,
// as are line ends that are a lone LF in the header block.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "microservices/common/api/listener/http.h"

namespace rest {

class RequestParser {
 public:
  enum class Step {
    kNeedMore,  // nothing more can be done until more bytes arrive
    kHeader,    // the header is complete and acceptable; the body follows
    kDone,      // the whole request has been read
    kRefused,   // the request is refused: send refusal(), then close the connection
  };

  // max_header_bytes: the request line and header fields together (431 beyond it);
  // max_body_bytes: the body (413 beyond it).
  RequestParser(std::size_t max_header_bytes, std::size_t max_body_bytes);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Starts reading the next request of the connection.
  void Reset();

  // Reads from the bytes received so far; *used is set to the number of leading bytes taken
  // (the caller drops them). kHeader is returned once per request, before its body is read
  // (also when it has no body); the next call goes on with the body.
  Step Put(std::string_view data, std::size_t* used);

  // Whether bytes of this request have been taken yet (a connection that ends before any
  // byte of a request arrived is closed without a reply).
  bool started() const;

  // The request as read so far: method, target, proto, header, path and query fields, host
  // and, once kDone, the body. The caller fills in the connection's fields.
  Request& request();
  // Valid from kHeader on.
  bool http11() const;
  bool keep_alive() const;
  // An HTTP/1.1 request that asked for "100 Continue" before sending its body.
  bool expects_continue() const;
  // The whole reply with which the request is refused (valid after kRefused).
  const std::string& refusal() const;

  // The reply bytes of a refusal: status line, text/plain, "Connection: close", and the body
  // (the status text, ": " and the detail when one is given).
  static std::string ProtocolError(std::string_view status, std::string_view detail = "");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rest
