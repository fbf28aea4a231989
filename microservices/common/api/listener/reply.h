#pragma once

// The reply writer the HTTPS server hands to its handler: it collects one reply and turns it
// into the bytes of an HTTP/1.x response the way clients of a web server expect (status 200 by
// default, one status only, canonical header names, a Date, a Content-Length, a sniffed
// Content-Type for a body without one).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "microservices/common/api/listener/http.h"
#include "shared/platform/os/fd.h"

namespace rest {

// A file range that a reply sends as its body, read as the body goes out; owns its descriptor.
class FileBody {
 public:
  FileBody(platform::UniqueFd fd, std::int64_t offset, std::int64_t length)
      : fd_(std::move(fd)), offset_(offset), length_(length) {}
  int fd() const { return fd_.get(); }
  std::int64_t offset() const { return offset_; }
  std::int64_t length() const { return length_; }
  // Takes the first n bytes off the range, once they have been read.
  void Consume(std::int64_t n) {
    offset_ += n;
    length_ -= n;
  }

 private:
  platform::UniqueFd fd_;
  std::int64_t offset_;
  std::int64_t length_;
};

class ReplyWriter final : public ResponseWriter {
 public:
  // method: the request's method (a HEAD reply carries no body); http11: the request's version
  // is at least 1.1.
  ReplyWriter(std::string_view method, bool http11) : method_(method), http11_(http11) {}

  // Once the status is sent, changes go to a copy of the fields that goes nowhere.
  Header& header() override;
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  // Keeps a descriptor of the file for the body, which goes out after the bytes written so far;
  // a body of at most kFileReadAtOnce bytes is read at once and goes out with the header.
  bool WriteFile(int status, int fd, std::int64_t offset, std::int64_t length) override;
  static constexpr std::int64_t kFileReadAtOnce = 64 << 10;

  // Forgets the status and body written so far and keeps the header fields, so that another
  // reply (the error reply of a handler that failed) goes out in their place.
  void Restart();

  int status() const { return wrote_header_ ? status_ : 200; }
  // Whether the handler asked for the connection to be closed after this reply.
  bool handler_closes() const;
  // The whole reply up to the file body, if any: status line, header fields, the server's
  // fields, body. keep_alive: whether the connection stays open after this reply.
  std::string Serialize(bool keep_alive, std::chrono::system_clock::time_point now) const;
  // The file body that follows what Serialize gave, when the reply sends one.
  std::optional<FileBody> TakeFileBody();

 private:
  std::string method_;
  bool http11_;
  Header header_;       // as sent once the status is
  Header late_header_;  // header() after the status was sent: a copy, made at the first call
  bool late_copied_ = false;
  int status_ = 200;
  bool wrote_header_ = false;
  std::string body_;
  std::string file_bytes_;  // a file body read at once
  std::optional<FileBody> file_;
};

// A time in the form of HTTP dates: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

}  // namespace rest
