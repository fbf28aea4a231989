/*
 * Keeps a reply in memory; the first status, explicit or implied by Write, stands.
 */
#include "microservices/common/api/listener/response_recorder.h"

namespace rest {

Header& ResponseRecorder::header() { return header_; }

void ResponseRecorder::WriteHeader(int status) {
  if (wrote_header_) return;
  wrote_header_ = true;
  status_ = status;
  // A copy, so later edits through header() leave it unchanged.
  sent_header_ = header_;
}

void ResponseRecorder::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  body_.append(data);
}

}  // namespace rest
