#include "microservices/common/api/listener/reply.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "microservices/common/api/listener/reason_phrase.h"
#include "microservices/common/api/listener/sniff.h"
#include "shared/platform/text/timefmt.h"

namespace rest {
namespace {

bool ValidFieldName(std::string_view k) {
  if (k.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

// A header value as it may go on the wire: line breaks become blanks, outer blanks and tabs go.
std::string WireValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  size_t b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of(" \t");
  return out.substr(b, e - b + 1);
}

bool BodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// The Date of replies: formatted once per second and thread (the conversion takes a
// process-wide lock).
const std::string& CurrentHttpDate(std::chrono::system_clock::time_point now) {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  const std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != cached_second) {
    cached = HttpDate(now);
    cached_second = second;
  }
  return cached;
}

}  // namespace

void ReplyWriter::WriteHeader(int status) {
  if (wrote_header_) {
    std::string line = platform::StderrLogPrefix() + "http: superfluous response.WriteHeader call\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  wrote_header_ = true;
  status_ = status;
  sent_header_ = header_;
}

void ReplyWriter::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  body_.append(data);
}

bool ReplyWriter::WriteFile(int status, int fd, std::int64_t offset, std::int64_t length) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  WriteHeader(status);
  file_.emplace(platform::UniqueFd(own), offset, length);
  return true;
}

void ReplyWriter::Restart() {
  wrote_header_ = false;
  status_ = 200;
  sent_header_ = Header();
  std::string().swap(body_);
  file_.reset();
}

std::optional<FileBody> ReplyWriter::TakeFileBody() {
  if (method_ == "HEAD" || !BodyAllowed(status())) file_.reset();
  return std::exchange(file_, std::nullopt);
}

bool ReplyWriter::handler_closes() const {
  const Header& h = wrote_header_ ? sent_header_ : header_;
  for (const std::string& v : h.Values("Connection")) {
    std::string lower = WireValue(v);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "close") return true;
  }
  return false;
}

std::string ReplyWriter::Serialize(bool keep_alive,
                                   std::chrono::system_clock::time_point now) const {
  const int status = this->status();
  Header h = wrote_header_ ? sent_header_ : header_;
  const bool head = method_ == "HEAD";
  const bool allowed = BodyAllowed(status);

  std::string content_type;
  std::string content_length;
  if (allowed) {
    if (!h.Has("Content-Type") && !body_.empty()) content_type = DetectContentType(body_);
    // The whole body, a file's bytes included; a file body is never sniffed.
    const std::int64_t size =
        static_cast<std::int64_t>(body_.size()) + (file_ ? file_->length() : 0);
    if (!head) {
      content_length = std::to_string(size);
    } else if (h.Has("Content-Length")) {
      content_length = WireValue(h.Get("Content-Length"));
    } else if (size > 0) {
      content_length = std::to_string(size);
    }
  }
  h.Del("Content-Length");
  h.Del("Transfer-Encoding");
  h.Del("Connection");
  std::string date = h.Has("Date") ? "" : CurrentHttpDate(now);

  std::vector<std::pair<std::string, std::string>> fields = h.Fields();
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string reason = ReasonPhrase(status);
  if (reason.empty()) reason = "status code " + std::to_string(status);
  std::string out = (http11_ ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(status) + " " + reason +
                    "\r\n";
  for (const auto& [k, v] : fields) {
    if (!ValidFieldName(k)) continue;
    out += k + ": " + WireValue(v) + "\r\n";
  }
  if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (!http11_) {
    out += "Connection: keep-alive\r\n";
  }
  if (!date.empty()) out += "Date: " + date + "\r\n";
  if (!content_length.empty()) out += "Content-Length: " + content_length + "\r\n";
  out += "\r\n";
  if (allowed && !head) out += body_;
  return out;
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

}  // namespace rest
