#include "microservices/common/api/listener/reply.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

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

  // Fields of one name keep the order they were added in, among few fields and among many;
  // a lone line feed becomes a blank as well.
  for (int count : {3, 40}) {
    ReplyWriter many("GET", true);
    std::string expected[2];
    for (int i = count; i-- > 0;) {
      many.header().Add(i % 2 ? "F1" : "F0", "v\n" + std::to_string(i));
      expected[i % 2] += "F" + std::to_string(i % 2) + ": v " + std::to_string(i) + "\r\n";
    }
    EXPECT_EQ(many.Serialize(true, kNow), "HTTP/1.1 200 OK\r\n" + expected[0] + expected[1] +
                                              kDate + "Content-Length: 0\r\n\r\n")
        << count;
  }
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

// Keys are found in any letter case; a key holding a character outside the token set is kept
// and found as given.
TEST(HeaderTest, KeysAreFoundInAnyCase) {
  Header h;
  h.Add("content-type", "a");
  h.Add("x_y-z", "b");
  h.Add("bad key", "c");
  h.Add("CONTENT-TYPE", "d");
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"Content-Type", true, "a"},  {"cONTENT-tYPE", true, "a"}, {"Content-Typ", false, ""},
      {"Content-Types", false, ""}, {"X_Y-z", true, "b"},        {"x_y_z", false, ""},
      {"bad key", true, "c"},       {"Bad Key", false, ""},      {"bad-key", false, ""},
  };
  for (const auto& [key, has, value] : cases) {
    EXPECT_EQ(h.Has(key), has) << key;
    EXPECT_EQ(h.Get(key), value) << key;
  }
  EXPECT_EQ(h.Values("content-TYPE"), (std::vector<std::string>{"a", "d"}));
  // Stored canonical: each word's first letter upper case, the rest lower case.
  EXPECT_EQ(h.Fields()[0].first, "Content-Type");
  EXPECT_EQ(h.Fields()[1].first, "X_y-Z");
  EXPECT_EQ(h.Fields()[2].first, "bad key");
  EXPECT_EQ(h.Fields()[3].first, "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("-x--yZ-9a"), "-X--Yz-9a");
  EXPECT_EQ(CanonicalHeaderKey("www-AUTHENTICATE"), "Www-Authenticate");
  EXPECT_EQ(CanonicalHeaderKey("a\xff-b"), "a\xff-b");
  EXPECT_EQ(CanonicalHeaderKey(""), "");
  h.Del("CoNtEnT-tYpE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Fields().size(), 2u);
}

// A small file body goes out with the header, read when it is written; it is never sniffed.
// A large one is sent after the header, read as it goes.
TEST(ReplyWriterTest, FileBodies) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const std::string large(70 << 10, 'x');
  std::fputs(("<html>" + large).c_str(), f);
  std::fflush(f);
  ReplyWriter small("GET", true);
  ASSERT_TRUE(small.WriteFile(206, fileno(f), 1, 4));
  EXPECT_EQ(small.Serialize(true, kNow),
            "HTTP/1.1 206 Partial Content\r\n" + kDate + "Content-Length: 4\r\n\r\nhtml");
  EXPECT_FALSE(small.TakeFileBody());
  ReplyWriter whole("GET", true);
  ASSERT_TRUE(whole.WriteFile(200, fileno(f), 0, 6 + (70 << 10)));
  EXPECT_EQ(whole.Serialize(true, kNow),
            "HTTP/1.1 200 OK\r\n" + kDate + "Content-Length: 71686\r\n\r\n");
  auto body = whole.TakeFileBody();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->length(), 71686);
  ReplyWriter past_the_end("GET", true);
  EXPECT_FALSE(past_the_end.WriteFile(200, fileno(f), 71680, 10));
  past_the_end.WriteHeader(404);  // nothing was sent: the status is still to be set
  EXPECT_EQ(past_the_end.status(), 404);
  std::fclose(f);
}

// After a restart (a handler's error reply in place of its reply) the fields stand as the
// handler left them, those it set after the status included.
TEST(ReplyWriterTest, RestartKeepsTheFields) {
  ReplyWriter w("POST", true);
  w.header().Set("A", "1");
  w.WriteHeader(200);
  w.header().Set("B", "2");
  w.Write("partial");
  w.Restart();
  w.WriteHeader(500);
  EXPECT_EQ(w.Serialize(true, kNow), "HTTP/1.1 500 Internal Server Error\r\nA: 1\r\nB: 2\r\n" +
                                         kDate + "Content-Length: 0\r\n\r\n");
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
