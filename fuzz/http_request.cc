// Request bytes through the server's path without sockets: the listener's request parser with
// its framing and request-target rules, then the service's router with its route chains (the token
// checks, error replies, trace and context) and the header middlewares, and the reply writer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/api/configrest/routes.h"
#include "config/api/configrest/start.h"
#include "microservices/common/api/listener/reply.h"
#include "microservices/common/api/listener/request_parser.h"
#include "microservices/common/api/rest/router.h"
#include "shared/platform/text/error.h"
#include "shared/qlog/qlog.h"

namespace {

rest::Handler& Service() {
  static rest::Handler h = configrest::hstsMiddleware(configrest::XFrameOptionHandler(
      rest::NewRouter(configrest::routesInit(), true, "/nonexistent-static-tree/")));
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The request trace would drown the fuzzer's output.
  platform::IgnoreError(qlog::SetLogLevel("fatal"), "a known level name");
  Service();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  rest::RequestParser parser(64 << 10, 64 << 10);
  // Several requests on one connection, as keep-alive sends them.
  for (int n = 0; n < 4 && !input.empty(); ++n) {
    parser.Reset();
    rest::RequestParser::Step step;
    do {
      std::size_t used = 0;
      step = parser.Put(input, &used);
      if (used > input.size()) std::abort();
      input.remove_prefix(used);
    } while (step == rest::RequestParser::Step::kHeader);
    if (step == rest::RequestParser::Step::kRefused) {
      if (!parser.refusal().starts_with("HTTP/1.1 ")) std::abort();
      return 0;
    }
    if (step != rest::RequestParser::Step::kDone) return 0;
    rest::Request& req = parser.request();
    req.remote_addr = "127.0.0.1:40000";
    rest::ReplyWriter w(req.method, parser.http11());
    try {
      Service()(w, req);
    } catch (...) {
      std::abort();  // a handler that throws would end the connection
    }
    std::string reply = w.Serialize(parser.keep_alive(), std::chrono::system_clock::now());
    if (!reply.starts_with("HTTP/1.")) std::abort();
  }
  return 0;
}
