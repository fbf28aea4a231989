#include "microservices/common/api/rest/trace.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "microservices/common/api/rest/form.h"
#include "microservices/common/api/rest/reason_phrase.h"
#include "microservices/common/api/rest/url.h"
#include "shared/platform/timefmt.h"
#include "shared/qlog/qlog.h"

namespace rest {
namespace {

// The label of the start and end lines: the serve operation of a wrapped handler, the same on
// every route.
constexpr std::string_view kTraceLabel = "rest.loggingHandler.ServeHTTP:";

const qlog::LogFields kTraceFields{std::string(qlog::kModRest), std::string(qlog::kOpHandler),
                                   nullptr};

bool DebugOn() { return qlog::CurrentLevel() >= qlog::Level::kDebug; }

// Header fields whose values are secrets and never reach the log.
bool IsSecretHeader(std::string_view key) {
  return key == "Authorization" || key == "Cookie" || key == "Proxy-Authorization";
}

// The request URL in its text form, scheme and host included for an absolute-form target.
std::string URLText(const Request& r) { return StripAccessToken(RequestURL(r).String()); }

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() == token.size()) {
      bool same = true;
      for (std::size_t i = 0; i < item.size(); ++i) {
        char a = item[i], b = token[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != b) same = false;
      }
      if (same) return true;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

void AppendList(std::string& out, const std::vector<std::string>& values) {
  out += '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ' ';
    out += values[i];
  }
  out += ']';
}

// One line describing the request: everything but the body, with the secret header values
// and the "access_token" arguments left out.
std::string DescribeRequest(const Request& r) {
  std::map<std::string, std::vector<std::string>> header;
  std::vector<std::string> transfer_encoding;
  bool chunked = false;
  for (const auto& [key, value] : r.header.Fields()) {
    if (key == "Host") continue;
    if (key == "Transfer-Encoding") {
      transfer_encoding.push_back(value);
      chunked = chunked || HasToken(value, "chunked");
      continue;
    }
    header[key].push_back(IsSecretHeader(key) ? "<redacted>" : value);
  }
  long long content_length = static_cast<long long>(r.body.size());
  if (chunked) {
    content_length = -1;
  } else if (r.header.Has("Content-Length")) {
    try {
      content_length = std::stoll(r.header.Get("Content-Length"));
    } catch (...) {
    }
  }
  std::string connection;
  for (const auto& v : r.header.Values("Connection")) connection += v + ",";
  bool close =
      r.proto == "HTTP/1.0" ? !HasToken(connection, "keep-alive") : HasToken(connection, "close");

  std::string out =
      "&{Method:" + r.method + " URL:" + URLText(r) + " Proto:" + r.proto + " Header:map[";
  bool first = true;
  for (const auto& [key, values] : header) {
    if (!first) out += ' ';
    first = false;
    out += key + ":";
    AppendList(out, values);
  }
  out += "] ContentLength:" + std::to_string(content_length) + " TransferEncoding:";
  AppendList(out, transfer_encoding);
  out += std::string(" Close:") + (close ? "true" : "false") + " Host:" + r.host + " Form:map[";
  first = true;
  if (const Values* form = ParsedForm(r)) {
    for (const auto& [name, values] : *form) {
      if (name == "access_token") continue;
      if (!first) out += ' ';
      first = false;
      out += name + ":";
      AppendList(out, values);
    }
  }
  out += "] Trailer:map[] RemoteAddr:" + r.remote_addr +
         " RequestURI:" + StripAccessToken(r.target) + "}";
  return out;
}

}  // namespace

void ResponseLogger::WriteHeader(int status) {
  kTraceFields.Debugf("http status=%v(%s)\n", status, ReasonPhrase(status));
  w_.WriteHeader(status);
}

Adapter Logger() {
  return [](Handler inner) -> Handler {
    return [inner = std::move(inner)](ResponseWriter& w, Request& r) {
      const bool debug = DebugOn();
      kTraceFields.Debugf("%s Start\n", kTraceLabel);
      if (debug) {
        kTraceFields.Debugf("URL=%s URI=%s\n", r.path, StripAccessToken(r.target));
        kTraceFields.Debugf("%s\n", DescribeRequest(r));
      }
      ResponseLogger logger(w);
      const auto start = std::chrono::steady_clock::now();
      inner(logger, r);
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - start);
      if (debug) {
        kTraceFields.Debugf("%s\t%s\t%v\n", r.method, StripAccessToken(r.target),
                            platform::FormatDuration(elapsed));
      }
      kTraceFields.Debugf("%s End\n", kTraceLabel);
    };
  };
}

}  // namespace rest
