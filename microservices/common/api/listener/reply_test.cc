#include "microservices/common/api/listener/reply.h"

#include <gtest/gtest.h>

#include "microservices/common/api/listener/sniff.h"

namespace rest {
namespace {

const auto kNow = std::chrono::system_clock::from_time_t(1136214245);  // 2006-01-02 15:04:05
const std::string kDate = "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n";

TEST(ReplyWriterTest, NothingWrittenIsAnEmpty200) {
  ReplyWriter w("POST", true);
  EXPECT_EQ(w.Serialize(true, kNow), "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: 0\r\n\r\n");
}

TEST(ReplyWriterTest, FirstStatusHoldsAndLaterHeaderChangesAreIgnored) {
  ReplyWriter w("POST", true);
  w.header().Set("x-frame-options", "SAMEORIGIN");
  w.WriteHeader(401);
  w.WriteHeader(500);
  w.header().Set("X-Late", "1");
  w.Write("{\"a\":1}");
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.Serialize(false, kNow),
            "HTTP/1.1 401 Unauthorized\r\nX-Frame-Options: SAMEORIGIN\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n" +
                kDate + "Content-Length: 7\r\n\r\n{\"a\":1}");
}

TEST(ReplyWriterTest, FieldsSortedAndValuesKeptOnOneLine) {
  ReplyWriter w("GET", true);
  w.header().Add("b-field", " two\r\nInjected: yes ");
  w.header().Add("A-field", "one");
  w.header().Set("Content-Type", "application/json");
  w.Write("x");
  EXPECT_EQ(w.Serialize(true, kNow),
            "HTTP/1.1 200 OK\r\nA-Field: one\r\nB-Field: two  Injected: yes\r\n"
            "Content-Type: application/json\r\n" +
                kDate + "Content-Length: 1\r\n\r\nx");
}

TEST(ReplyWriterTest, BodylessRepliesAndHead) {
  ReplyWriter not_modified("GET", true);
  not_modified.WriteHeader(304);
  not_modified.Write("ignored");
  EXPECT_EQ(not_modified.Serialize(true, kNow), "HTTP/1.1 304 Not Modified\r\n" + kDate + "\r\n");

  ReplyWriter head("HEAD", true);
  head.header().Set("Content-Length", "42");
  head.WriteHeader(200);
  EXPECT_EQ(head.Serialize(true, kNow),
            "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: 42\r\n\r\n");

  ReplyWriter old("GET", false);
  old.WriteHeader(299);
  EXPECT_EQ(old.Serialize(true, kNow),
            "HTTP/1.0 299 status code 299\r\nConnection: keep-alive\r\n" + kDate +
                "Content-Length: 0\r\n\r\n");
}

TEST(ReplyWriterTest, HandlerMayCloseTheConnection) {
  ReplyWriter w("GET", true);
  EXPECT_FALSE(w.handler_closes());
  w.header().Set("Connection", "Close");
  EXPECT_TRUE(w.handler_closes());
}

TEST(DetectContentTypeTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"error\":{}}\n", "text/plain; charset=utf-8"},
      {"10.0.0.1", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<pre>x", "text/plain; charset=utf-8"},  // "<P" must be followed by a blank or ">"
      {"<?xml version", "text/xml; charset=utf-8"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {std::string("a\0b", 3), "application/octet-stream"},
  };
  for (const auto& [body, type] : cases) EXPECT_EQ(DetectContentType(body), type) << body;
}

}  // namespace
}  // namespace rest
