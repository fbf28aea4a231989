#pragma once

// The request trace: debug lines around the rest of a route's chain and one line for every
// reply status that is set.

#include <cstddef>
#include <string>
#include <string_view>

#include "microservices/common/api/listener/http.h"

namespace rest {

// The reply writer handed to the rest of the chain: logs each status as it is set and passes
// everything through to the writer it wraps.
class ResponseLogger : public ResponseWriter {
 public:
  explicit ResponseLogger(ResponseWriter& w) : w_(w) {}
  Header& header() override { return w_.header(); }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override { w_.Write(data); }

 private:
  ResponseWriter& w_;
};

// What the request line of the trace shows of the form: every value, or (for routes whose
// request record holds a password, a key or a token, which a form-encoded body would carry
// into the form) the values of the URL query alone, and a form body as its size.
enum class TraceForm { kAll, kQueryOnly };

// The longest header value the trace writes, and the most of all header fields together; what
// goes past either is cut and marked.
inline constexpr std::size_t kMaxTracedHeaderValue = 4 << 10;
inline constexpr std::size_t kMaxTracedHeaders = 16 << 10;

// A request target or URL as every log line shows it: without its "access_token" arguments
// (StripAccessToken) and cut at kMaxLoggedTarget bytes, marked where cut as a header value is.
std::string LoggedURL(std::string_view url);

// The trace adapter: three lines before the inner handler runs, two after it has returned.
Adapter Logger(TraceForm form = TraceForm::kAll);

}  // namespace rest
