#include "microservices/common/api/rest/trace.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "microservices/common/api/listener/reason_phrase.h"
#include "microservices/common/api/listener/url.h"
#include "microservices/common/api/rest/form.h"
#include "shared/platform/text/strings.h"
#include "shared/platform/text/timefmt.h"
#include "shared/qlog/qlog.h"

namespace rest {
namespace {

// The label of the start and end lines: the serve operation of a wrapped handler, the same on
// every route.
constexpr std::string_view kTraceLabel = "rest.loggingHandler.ServeHTTP:";

const qlog::LogFields kTraceFields{qlog::kModRest, qlog::kOpHandler};

bool DebugOn() { return qlog::CurrentLevel() >= qlog::Level::kDebug; }

// Header fields whose values are secrets and never reach the log.
bool IsSecretHeader(std::string_view key) {
  return key == "Authorization" || key == "Cookie" || key == "Proxy-Authorization";
}

// The request URL in its text form, scheme and host included for an absolute-form target.
std::string URLText(const Request& r) { return LoggedURL(RequestURL(r).String()); }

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

// Appends a header value, cut at kMaxTracedHeaderValue bytes and marked where cut.
void AppendHeaderValue(std::string& out, std::string_view value) {
  platform::AppendCut(out, value, kMaxTracedHeaderValue);
}

// Appends one form entry "name:[v1 v2]".
void AppendFormEntry(std::string& out, bool& first, std::string_view name,
                     const std::vector<std::string>& values) {
  if (!first) out += ' ';
  first = false;
  out += name;
  out += ':';
  AppendList(out, values);
}

// One line describing the request: everything but the body, with the secret header values
// and the "access_token" arguments left out. The header shows as a map of lists: keys in
// sorted order, each key's values in the order they came; each value cut at
// kMaxTracedHeaderValue bytes and the fields together at kMaxTracedHeaders, both marked, so that
// a request's header block adds at most a few kilobytes to the log whatever its size. The URL,
// the request URI and the form values (which hold the target's query arguments) are cut at
// kMaxLoggedTarget bytes each, marked the same way.
std::string DescribeRequest(const Request& r, TraceForm form_shown) {
  using Field = std::pair<std::string, std::string>;
  const std::vector<Field>& fields = r.header.Fields();
  std::vector<const Field*> header;
  header.reserve(fields.size());
  std::vector<std::string_view> transfer_encoding;
  const std::string* content_length_text = nullptr;
  std::string connection;
  bool chunked = false;
  std::size_t size = 256 + 3 * (kMaxLoggedTarget + 32) + r.remote_addr.size() +
                     std::min(r.host.size(), kMaxTracedHeaderValue) + kMaxTracedHeaders;
  for (const Field& f : fields) {
    const std::string& key = f.first;
    if (key == "Content-Length" && content_length_text == nullptr) content_length_text = &f.second;
    if (key == "Connection") {
      connection += f.second;
      connection += ',';
    }
    if (key == "Host") continue;
    if (key == "Transfer-Encoding") {
      transfer_encoding.push_back(f.second);
      chunked = chunked || HasToken(f.second, "chunked");
      continue;
    }
    header.push_back(&f);
  }
  // Fields of one key keep the order they came in: the fields lie in one vector, so their
  // addresses give it.
  std::sort(header.begin(), header.end(), [](const Field* a, const Field* b) {
    if (a->first != b->first) return a->first < b->first;
    return std::less<const Field*>()(a, b);
  });
  long long content_length = static_cast<long long>(r.body.size());
  if (chunked) {
    content_length = -1;
  } else if (content_length_text != nullptr) {
    try {
      content_length = std::stoll(*content_length_text);
    } catch (...) {
    }
  }
  bool close =
      r.proto == "HTTP/1.0" ? !HasToken(connection, "keep-alive") : HasToken(connection, "close");

  std::string out;
  out.reserve(size);
  out += "&{Method:";
  out += r.method;
  out += " URL:";
  out += URLText(r);
  out += " Proto:";
  out += r.proto;
  out += " Header:map[";
  std::string fields_text;
  std::size_t written = 0;
  for (; written < header.size() && fields_text.size() < kMaxTracedHeaders; ++written) {
    const std::size_t i = written;
    const std::string& key = header[i]->first;
    if (i == 0 || key != header[i - 1]->first) {
      if (i != 0) fields_text += "] ";
      AppendHeaderValue(fields_text, key);
      fields_text += ":[";
    } else {
      fields_text += ' ';
    }
    if (IsSecretHeader(key)) {
      fields_text += "<redacted>";
    } else {
      AppendHeaderValue(fields_text, header[i]->second);
    }
  }
  if (!header.empty()) fields_text += ']';
  if (fields_text.size() > kMaxTracedHeaders || written < header.size()) {
    fields_text.resize(std::min(fields_text.size(), kMaxTracedHeaders));
    fields_text += "...(header fields cut at " + std::to_string(kMaxTracedHeaders) + " bytes)";
  }
  out += fields_text;
  out += "] ContentLength:";
  out += std::to_string(content_length);
  out += " TransferEncoding:[";
  for (std::size_t i = 0; i < transfer_encoding.size(); ++i) {
    if (i != 0) out += ' ';
    AppendHeaderValue(out, transfer_encoding[i]);
  }
  out += "] Close:";
  out += close ? "true" : "false";
  out += " Host:";
  AppendHeaderValue(out, r.host);
  out += " Form:map[";
  bool first = true;
  std::string form_text;
  if (const Values* form = ParsedForm(r)) {
    if (form_shown == TraceForm::kAll) {
      for (const auto& [name, values] : *form) {
        if (name != "access_token") AppendFormEntry(form_text, first, name, values);
      }
    } else {
      // Only what the URL query gave; a body the form read shows as its size.
      for (const auto& [name, values] : ParseQuery(r.raw_query)) {
        if (name != "access_token") AppendFormEntry(form_text, first, name, values);
      }
      if (const std::size_t body = FormBodySize(r); body != 0) {
        if (!first) form_text += ' ';
        form_text += "(form body of " + std::to_string(body) + " bytes)";
      }
    }
  }
  platform::AppendCut(out, form_text, kMaxLoggedTarget);
  out += "] Trailer:map[] RemoteAddr:";
  out += r.remote_addr;
  out += " RequestURI:";
  out += LoggedURL(r.target);
  out += '}';
  return out;
}

}  // namespace

std::string LoggedURL(std::string_view url) {
  return platform::Cut(StripAccessToken(url), kMaxLoggedTarget);
}

void ResponseLogger::WriteHeader(int status) {
  kTraceFields.Debugf("http status=%v(%s)\n", status, ReasonPhrase(status));
  w_.WriteHeader(status);
}

Adapter Logger(TraceForm form) {
  return [form](Handler inner) -> Handler {
    return [form, inner = std::move(inner)](ResponseWriter& w, Request& r) {
      const bool debug = DebugOn();
      kTraceFields.Debugf("%s Start\n", kTraceLabel);
      if (debug) {
        kTraceFields.Debugf("URL=%s URI=%s\n", platform::Cut(r.path, kMaxLoggedTarget),
                            LoggedURL(r.target));
        kTraceFields.Debugf("%s\n", DescribeRequest(r, form));
      }
      ResponseLogger logger(w);
      const auto start = std::chrono::steady_clock::now();
      inner(logger, r);
      const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now() - start);
      if (debug) {
        kTraceFields.Debugf("%s\t%s\t%v\n", r.method, LoggedURL(r.target),
                            platform::FormatDuration(elapsed));
      }
      kTraceFields.Debugf("%s End\n", kTraceLabel);
    };
  };
}

}  // namespace rest
