#include "microservices/common/api/listener/request_parser.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <optional>
#include <vector>

#include "microservices/common/api/listener/url.h"

namespace rest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kBadRequest = "400 Bad Request";

// The lower-case codings of Transfer-Encoding values, empty list elements left out.
std::vector<std::string> Codings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    std::string_view rest = v;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) {
        std::string lower(item);
        for (char& c : lower) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        out.push_back(std::move(lower));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace

struct RequestParser::Impl {
  // Beast's parser with the request kept in our own types, so no field has a size limit of
  // its own beyond the header's.
  class Parser final : public http::basic_parser<true> {
   public:
    explicit Parser(Impl& s) : s_(s) {}

   private:
    void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                         int version, beast::error_code&) override {
      s_.req.method.assign(method.data(), method.size());
      s_.req.target.assign(target.data(), target.size());
      s_.version = version;
      s_.req.proto = version >= 11 ? "HTTP/1.1" : "HTTP/1.0";
    }
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                       beast::error_code&) override {
      // A field of a chunked body's trailer is dropped: nothing reads trailers, and one must
      // never pass for a header field (a token, say, that no header carried).
      if (s_.header_checked) return;
      std::string_view v(value.data(), value.size());
      s_.req.header.Add(std::string_view(name.data(), name.size()), v);
      if (f == http::field::host) ++s_.host_fields;
      if (f == http::field::transfer_encoding) s_.transfer_encoding.emplace_back(v);
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                           beast::error_code&) override {
      // Room for a declared length only up to a modest size: a client that announces much
      // and sends little must not make the server hold the difference.
      if (length)
        s_.req.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, 64 << 10)));
    }
    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
      s_.req.body.append(body.data(), body.size());
      return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   beast::error_code&) override {
      s_.req.body.append(body.data(), body.size());
      return body.size();
    }
    void on_finish_impl(beast::error_code&) override {}

    Impl& s_;
  };

  std::size_t max_header_bytes;
  std::size_t max_body_bytes;
  std::optional<Parser> parser;
  Request req;
  int version = 11;
  int host_fields = 0;
  std::vector<std::string> transfer_encoding;
  bool header_checked = false;
  bool expects_continue = false;
  bool started = false;
  // How far the header bytes have been searched for lone LFs.
  std::size_t scanned = 0;
  std::string refusal;

  Step Refuse(std::string reply) {
    refusal = std::move(reply);
    return Step::kRefused;
  }
  Step RefuseError(const beast::error_code& ec) {
    if (ec == http::error::header_limit) {
      return Refuse(ProtocolError("431 Request Header Fields Too Large"));
    }
    if (ec == http::error::body_limit) return Refuse(ProtocolError("413 Request Entity Too Large"));
    return Refuse(ProtocolError(kBadRequest));
  }
  // Searches the header bytes that arrived since the last call for a line end that is a lone
  // LF. Returns false when one is found.
  bool HeaderLineEndsValid(std::string_view data);
  // The rules for a complete header; a refusal, or kHeader.
  Step CheckHeader();
};

bool RequestParser::Impl::HeaderLineEndsValid(std::string_view data) {
  for (std::size_t i = scanned; i < data.size(); ++i) {
    const void* lf = std::memchr(data.data() + i, '\n', data.size() - i);
    if (!lf) break;
    i = static_cast<std::size_t>(static_cast<const char*>(lf) - data.data());
    if (i == 0 || data[i - 1] != '\r') return false;
    if (i >= 3 && data[i - 2] == '\n' && data[i - 3] == '\r') {
      scanned = i + 1;  // the end of the header block: what follows is the body's
      return true;
    }
  }
  scanned = data.size();
  return true;
}

RequestParser::Step RequestParser::Impl::CheckHeader() {
  header_checked = true;
  auto url = ParseRequestURI(req.target);
  if (!url) return Refuse(ProtocolError(kBadRequest));
  if (version >= 11 && host_fields == 0) {
    return Refuse(ProtocolError(kBadRequest, "missing required Host header"));
  }
  if (host_fields > 1) return Refuse(ProtocolError(kBadRequest, "too many Host headers"));
  if (!transfer_encoding.empty()) {
    // The body's length is known only when "chunked" is the final coding, applied once; a
    // request whose length cannot be known must not be read at all, or its body would be
    // taken for the next request. HTTP/1.0 has no transfer codings: its framing is faulty.
    std::vector<std::string> codings = Codings(transfer_encoding);
    if (version < 11 || codings.empty() || codings.back() != "chunked") {
      return Refuse(ProtocolError(kBadRequest));
    }
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
      if (codings[i] == "chunked") return Refuse(ProtocolError(kBadRequest));
    }
    if (codings.size() > 1) {
      return Refuse(
          "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\n\r\nUnsupported transfer encoding");
    }
  }
  // Expectations exist from HTTP/1.1 on; an HTTP/1.0 request's are ignored.
  if (version >= 11 && req.header.Has("Expect")) {
    if (!beast::iequals(req.header.Get("Expect"), "100-continue")) {
      return Refuse(ProtocolError("417 Expectation Failed"));
    }
    expects_continue = !parser->is_done();
  }
  req.path = url->path;
  req.raw_path = url->raw_path;
  req.raw_query = url->raw_query;
  req.force_query = url->force_query;
  req.host = url->host.empty() ? req.header.Get("Host") : url->host;
  return Step::kHeader;
}

RequestParser::RequestParser(std::size_t max_header_bytes, std::size_t max_body_bytes)
    : impl_(std::make_unique<Impl>()) {
  impl_->max_header_bytes = max_header_bytes;
  impl_->max_body_bytes = max_body_bytes;
  Reset();
}

RequestParser::~RequestParser() = default;

void RequestParser::Reset() {
  Impl& s = *impl_;
  s.req = Request();
  s.version = 11;
  s.host_fields = 0;
  s.transfer_encoding.clear();
  s.header_checked = false;
  s.expects_continue = false;
  s.started = false;
  s.scanned = 0;
  s.refusal.clear();
  s.parser.emplace(s);
  // The platform's slack on top of the header limit.
  s.parser->header_limit(static_cast<std::uint32_t>(s.max_header_bytes + 4096));
  s.parser->body_limit(s.max_body_bytes);
  s.parser->eager(false);
}

RequestParser::Step RequestParser::Put(std::string_view data, std::size_t* used) {
  Impl& s = *impl_;
  *used = 0;
  if (!s.refusal.empty()) return Step::kRefused;
  if (s.parser->is_done()) return Step::kDone;
  if (!data.empty()) s.started = true;
  if (!s.header_checked && !s.HeaderLineEndsValid(data)) {
    return s.Refuse(ProtocolError(kBadRequest));
  }
  beast::error_code ec;
  std::size_t n = s.parser->put(net::const_buffer(data.data(), data.size()), ec);
  *used = n;
  if (ec && ec != http::error::need_more) return s.RefuseError(ec);
  if (!s.header_checked) {
    if (!s.parser->is_header_done()) return Step::kNeedMore;
    Step step = s.CheckHeader();
    if (step == Step::kHeader) s.parser->eager(true);
    return step;
  }
  return s.parser->is_done() ? Step::kDone : Step::kNeedMore;
}

bool RequestParser::started() const { return impl_->started; }
Request& RequestParser::request() { return impl_->req; }
bool RequestParser::http11() const { return impl_->version >= 11; }
bool RequestParser::keep_alive() const { return impl_->parser->keep_alive(); }
bool RequestParser::expects_continue() const { return impl_->expects_continue; }
const std::string& RequestParser::refusal() const { return impl_->refusal; }

std::string RequestParser::ProtocolError(std::string_view status, std::string_view detail) {
  std::string body(status);
  if (!detail.empty()) body += ": " + std::string(detail);
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace rest
