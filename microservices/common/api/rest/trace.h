#pragma once

// The request trace: debug lines around the rest of a route's chain and one line for every
// reply status that is set.

#include <string_view>

#include "microservices/common/api/rest/http.h"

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

// The trace adapter: three lines before the inner handler runs, two after it has returned.
Adapter Logger();

}  // namespace rest
