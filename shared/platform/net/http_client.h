#pragma once

// Outgoing HTTP and HTTPS requests over libcurl, with the platform's error texts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/platform/text/error.h"

typedef struct x509_st X509;

namespace platform {

// TLS settings of an HTTPS request. The peer is always verified: its chain against the trust
// anchors and its certificate against the URL's host (as an IP address when it is one).
struct HttpTls {
  // PEM trust anchors, read with ReadNamedFile; empty: the system bundle under the host root.
  std::string ca_file;
  std::string cert_file;          // PEM client certificate (ReadNamedFile); empty sends none
  std::string key_file;           // PEM private key of cert_file (ReadNamedFile)
  uint16_t min_version = 0x0303;  // protocol numbers as on the wire (TLS 1.2 = 0x0303)
  uint16_t max_version = 0x0304;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // "http://..." or "https://..."
  // Sent in this order. A name given here replaces the client's own field of that name.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  HttpTls tls;
  // The whole exchange, body included; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // Redirects are answered as they are unless this is set (then up to 10 are followed).
  bool follow_redirects = false;
  // When not zero, the body is read only for a final reply of this status: a reply of any other
  // status is returned as soon as its header has arrived, with an empty body, so that a peer
  // cannot hold the caller with a body it was never going to use.
  int body_only_for_status = 0;
  // Bounds on what a reply can make the client read and hold; zero means no bound. Past
  // max_header_bytes (the status lines and fields of every response received) the request is a
  // transport failure, past max_body_bytes (announced by the header or received) a body failure;
  // either way nothing more of the reply is read.
  std::size_t max_header_bytes = 0;
  std::size_t max_body_bytes = 0;
};

struct HttpResponse {
  int status = 0;
  std::string status_text;  // "200 OK": the code and the server's reason phrase
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  // The first value of the header field (names compared without regard to case), "" if none.
  std::string Header(std::string_view name) const;
};

// Where a request failed.
enum class HttpFailure {
  kBuild,      // the request could not be made from its method and URL; nothing was sent
  kTransport,  // no response: dial, TLS, write, or reading the status line and header
  kBody,       // the status and header arrived but reading the body failed
};

// Sends the request and reads the whole response. Failures carry the platform's texts: a build
// failure `parse "U": ...`, a transport failure `Post "U": <cause>` (the method capitalised,
// any password in U hidden), a body failure the cause alone. Proxies named in the
// environment are never used. Safe to call from any number of threads at once.
Result<HttpResponse> HttpDo(const HttpRequest& request);

// The kind of an error from HttpDo; kTransport for any other error.
HttpFailure HttpFailureOf(const Err& err);

// The platform's text for a certificate that did not verify: the leaf's validity period first,
// then the chain's failure (verify_error: OpenSSL's X509_V_ERR_*; failed: the certificate whose
// issuer's signature did not check, or nullptr), as "x509: certificate signed by unknown
// authority" and the like. Verification without a host name.
std::string X509VerifyText(X509* leaf, long verify_error, X509* failed);

}  // namespace platform
