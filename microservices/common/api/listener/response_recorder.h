#pragma once

// A reply writer that keeps what was written, for tests and benchmarks that run a handler or a
// chain without a connection (test-only: the library listener_testing).

#include <string>
#include <string_view>

#include "microservices/common/api/listener/http.h"

namespace rest {

class ResponseRecorder : public ResponseWriter {
 public:
  Header& header() override;
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  int status() const { return wrote_header_ ? status_ : 200; }
  bool wrote_header() const { return wrote_header_; }
  const std::string& body() const { return body_; }
  // The header fields as they stood when the status was sent (the live set before that).
  const Header& sent_header() const { return wrote_header_ ? sent_header_ : header_; }

 private:
  Header header_;
  Header sent_header_;
  int status_ = 200;
  bool wrote_header_ = false;
  std::string body_;
};

}  // namespace rest
