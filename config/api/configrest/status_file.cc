/*
 * Serves the configuration status as an encoded summary or as the data read from the status file,
 * and hands an update's body on undecoded.
 */
#include "config/common/status_file.h"

#include "config/api/configrest/handlers.h"
#include "microservices/common/api/rest/body.h"

namespace configrest {

platform::Err ReadQELConfigStatus(rest::ResponseWriter& w, rest::Request&) {
  auto summary = common::ReadConfigStatusSummary();
  if (!summary) return summary.error();
  rest::WriteJsonLine(w, *summary, rest::kContentTypeJsonUtf8);
  return nullptr;
}

platform::Err ReadDetailedQELConfigStatus(rest::ResponseWriter& w, rest::Request&) {
  auto data = common::ReadConfigStatusFile();
  if (!data) return data.error();
  // Reached only after a successful read, so a failure leaves the reply untouched; the content
  // type is set before WriteHeader.
  w.header().Set("Content-Type", rest::kContentTypeJsonUtf8);
  w.WriteHeader(200);
  w.Write(*data);
  return nullptr;
}

platform::Err UpdateConfigStatus(rest::ResponseWriter&, rest::Request& r) {
  return common::UpdateConfigStatusFile(r.body);
}

}  // namespace configrest
