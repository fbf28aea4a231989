// Request bytes through the server's path without sockets: the HTTP/1.1 parser the listener
// uses, the request-target rules, then the service's router with its route chains (the token
// checks, error replies, trace and context) and the header middlewares, and the reply writer.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/api/configrest/routes.h"
#include "config/api/configrest/start.h"
#include "microservices/common/api/rest/reply.h"
#include "microservices/common/api/rest/router.h"
#include "microservices/common/api/rest/url.h"
#include "shared/qlog/qlog.h"

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

rest::Handler& Service() {
  static rest::Handler h = configrest::hstsMiddleware(configrest::XFrameOptionHandler(
      rest::NewRouter(configrest::routesInit(), true, "/nonexistent-static-tree/")));
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)qlog::SetLogLevel("fatal");  // the request trace would drown the fuzzer's output
  Service();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  beast::flat_buffer buffer;
  auto space = buffer.prepare(size);
  std::memcpy(space.data(), data, size);
  buffer.commit(size);
  // Several requests on one connection, as keep-alive sends them.
  for (int n = 0; n < 4 && buffer.size() > 0; ++n) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 << 10);
    parser.body_limit(64 << 10);
    parser.eager(true);
    beast::error_code ec;
    std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more && !parser.is_header_done()) return 0;
    if (ec && ec != http::error::need_more) return 0;
    if (!parser.is_done()) return 0;
    const auto& msg = parser.get();
    rest::Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.proto = msg.version() >= 11 ? "HTTP/1.1" : "HTTP/1.0";
    req.remote_addr = "127.0.0.1:40000";
    for (const auto& f : msg) req.header.Add(f.name_string(), f.value());
    auto url = rest::ParseRequestURI(req.target);
    if (!url) return 0;
    req.path = url->path;
    req.raw_path = url->raw_path;
    req.raw_query = url->raw_query;
    req.force_query = url->force_query;
    req.host = url->host.empty() ? req.header.Get("Host") : url->host;
    req.body = msg.body();
    rest::ReplyWriter w(req.method, msg.version() >= 11);
    try {
      Service()(w, req);
    } catch (...) {
      std::abort();  // a handler that throws would end the connection
    }
    std::string reply = w.Serialize(msg.keep_alive(), std::chrono::system_clock::now());
    if (!reply.starts_with("HTTP/1.")) std::abort();
  }
  return 0;
}
