/*
 * Collects a handler's status, header fields and body, and turns them into the bytes of an
 * HTTP/1.x reply. The first WriteHeader, explicit or through a write, freezes the header that
 * Serialize sends. Small files are read into memory and go out with the serialized text, while
 * larger ones stay behind a descriptor that TakeFileBody hands over for separate sending.
 * Serialize must run before TakeFileBody, because it adds the length of the file still held to
 * Content-Length. Restart drops what was written so that another reply can be built.
 */
#include "microservices/common/api/listener/reply.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "microservices/common/api/listener/reason_phrase.h"
#include "microservices/common/api/listener/sniff.h"
#include "shared/platform/text/timefmt.h"

namespace rest {
namespace {

// Serialize leaves out a field whose name fails this test: a blank, colon or line break in a name
// would change how the client splits the header.
bool ValidFieldName(std::string_view k) {
  if (k.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

// Appends a header value as it may go on the wire: line breaks become blanks, outer blanks
// and tabs go.
void AppendWireValue(std::string& out, std::string_view v) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t b = 0, e = v.size();
  while (b < e && blank(v[b])) ++b;
  while (e > b && blank(v[e - 1])) --e;
  v = v.substr(b, e - b);
  // Only the part from here on is rewritten below, since out already holds the line ends of
  // earlier fields. A value "a\r\nb" becomes "a", two blanks, "b", and so cannot start a field of
  // its own.
  const std::size_t at = out.size();
  out.append(v);
  if (!std::memchr(v.data(), '\r', v.size()) && !std::memchr(v.data(), '\n', v.size())) return;
  for (std::size_t i = at; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

std::string WireValue(std::string_view v) {
  std::string out;
  AppendWireValue(out, v);
  return out;
}

// HTTP gives 1xx, 204 and 304 replies no body; bytes sent after one would be read as the start of
// the next reply.
bool BodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// The Date of replies: formatted once per second and thread (the conversion takes a
// process-wide lock).
const std::string& CurrentHttpDate(std::chrono::system_clock::time_point now) {
  // Being per thread, the cache needs no lock. The returned reference is good until the same
  // thread asks again in another second.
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
  // The first status wins; a later call is only logged.
  if (wrote_header_) {
    std::string line =
        platform::StderrLogPrefix() + "http: superfluous response.WriteHeader call\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  wrote_header_ = true;
  status_ = status;
}

Header& ReplyWriter::header() {
  // Once the header is frozen, callers get a copy, so late changes do not reach the reply. The
  // copy is made once, which lets successive late changes add up.
  if (!wrote_header_) return header_;
  if (!late_copied_) {
    late_header_ = header_;
    late_copied_ = true;
  }
  return late_header_;
}

void ReplyWriter::Write(std::string_view data) {
  // Even empty data fixes the status at 200 and freezes the header.
  if (!wrote_header_) WriteHeader(200);
  body_.append(data);
}

// The read or the descriptor copy comes before WriteHeader, so a false return leaves the reply
// untouched and the caller can still answer with an error.
bool ReplyWriter::WriteFile(int status, int fd, std::int64_t offset, std::int64_t length) {
  // A later file body takes the place of an earlier one.
  if (length <= kFileReadAtOnce) {
    std::string bytes;
    if (!ReadFileRange(fd, offset, length, bytes)) return false;
    WriteHeader(status);
    file_bytes_ = std::move(bytes);
    file_.reset();
    return true;
  }
  // The reply holds its own descriptor, so the caller may close fd as soon as this returns.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  WriteHeader(status);
  std::string().swap(file_bytes_);
  file_.emplace(platform::UniqueFd(own), offset, length);
  return true;
}

void ReplyWriter::Restart() {
  wrote_header_ = false;
  status_ = 200;
  // Late changes, invisible to the dropped reply, become part of the next one's header; the fields
  // set earlier stay too.
  if (late_copied_) header_ = std::move(late_header_);
  late_header_ = Header();
  late_copied_ = false;
  // Swapping with an empty string gives the buffer back, where clear would keep its capacity.
  std::string().swap(body_);
  std::string().swap(file_bytes_);
  file_.reset();
}

std::optional<FileBody> ReplyWriter::TakeFileBody() {
  // A reply without a body must not send the file, so it is dropped here and the caller gets
  // nullopt.
  if (method_ == "HEAD" || !BodyAllowed(status())) file_.reset();
  return std::exchange(file_, std::nullopt);
}

// Reads the frozen header, so a Connection field set after WriteHeader has no effect. Case and
// outer blanks do not matter: " Close " counts.
bool ReplyWriter::handler_closes() const {
  for (const std::string& v : header_.Values("Connection")) {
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
  const Header& h = header_;
  const bool head = method_ == "HEAD";
  const bool allowed = BodyAllowed(status);

  std::string content_type;
  std::string content_length;
  if (allowed) {
    if (!h.Has("Content-Type") && !body_.empty()) content_type = DetectContentType(body_);
    // The whole body, a file's bytes included; a file body is never sniffed.
    const std::int64_t size = static_cast<std::int64_t>(body_.size() + file_bytes_.size()) +
                              (file_ ? file_->length() : 0);
    // Except for HEAD, the length is counted from the bytes held and the handler's own value is
    // ignored. A HEAD handler may write no body, so its declared length is believed; with neither,
    // the field is left out rather than claiming 0.
    if (!head) {
      content_length = std::to_string(size);
    } else if (h.Has("Content-Length")) {
      content_length = WireValue(h.Get("Content-Length"));
    } else if (size > 0) {
      content_length = std::to_string(size);
    }
  }
  const bool has_date = h.Has("Date");

  // The handler's fields in the order of their names (stable), less the ones the server
  // writes itself.
  using Field = std::pair<std::string, std::string>;
  constexpr std::size_t kInline = 32;
  std::array<const Field*, kInline> inline_fields;
  std::vector<const Field*> many;
  const Field** fields = inline_fields.data();
  std::size_t n = 0;
  // The test counts all fields, skipped ones included, so the inline array cannot overflow. With
  // 33 fields of which 3 are skipped, the pointers sit in the vector but n is 30, and the
  // insertion sort handles them.
  if (h.Fields().size() > kInline) {
    many.resize(h.Fields().size());
    fields = many.data();
  }
  for (const Field& f : h.Fields()) {
    if (f.first == "Content-Length" || f.first == "Transfer-Encoding" || f.first == "Connection") {
      continue;
    }
    fields[n++] = &f;
  }
  const auto by_name = [](const Field* a, const Field* b) { return a->first < b->first; };
  if (n <= kInline) {
    // The usual few: sorted in place, equal names kept in order as stable_sort keeps them,
    // without the buffer it takes.
    for (std::size_t i = 1; i < n; ++i) {
      const Field* f = fields[i];
      std::size_t j = i;
      // The comparison is strict, so a field stops behind one of equal name: two Set-Cookie fields
      // keep the order in which the handler added them.
      for (; j > 0 && by_name(f, fields[j - 1]); --j) fields[j] = fields[j - 1];
      fields[j] = f;
    }
  } else {
    std::stable_sort(fields, fields + n, by_name);
  }

  std::string reason = ReasonPhrase(status);
  // If 799 has no phrase, the line reads "HTTP/1.1 799 status code 799".
  if (reason.empty()) reason = "status code " + std::to_string(status);
  std::string out;
  out.reserve(256 + (allowed && !head ? body_.size() + file_bytes_.size() : 0));
  out += http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\n";
  for (std::size_t i = 0; i < n; ++i) {
    const auto& [k, v] = *fields[i];
    if (!ValidFieldName(k)) continue;
    out += k;
    out += ": ";
    AppendWireValue(out, v);
    out += "\r\n";
  }
  if (!content_type.empty()) {
    out += "Content-Type: ";
    out += content_type;
    out += "\r\n";
  }
  // HTTP/1.1 connections persist unless told otherwise, while HTTP/1.0 ones close, so each version
  // needs a field only for the opposite case.
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (!http11_) {
    out += "Connection: keep-alive\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += CurrentHttpDate(now);
    out += "\r\n";
  }
  if (!content_length.empty()) {
    out += "Content-Length: ";
    out += content_length;
    out += "\r\n";
  }
  out += "\r\n";
  // Bytes from Write precede those of a small file. A file held by descriptor is counted above but
  // not appended; the caller sends it after this text.
  if (allowed && !head) {
    out += body_;
    out += file_bytes_;
  }
  return out;
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  // Fixed English names keep the date independent of the process locale. At time zero, tm_wday 4,
  // tm_mon 0 and tm_year 70 select "Thu", "Jan" and 1970.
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
