/*
 * Feeds raw HTTP/1.x bytes to a RequestParser in pieces of several sizes and checks that the
 * result does not depend on where the bytes are split. Outcome plays the connection: it buffers
 * pieces, drops what Put took, and resets the parser after each finished request. The test
 * compares its list with the expected one.
 */
#include "microservices/common/api/listener/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rest {
namespace {

// What a connection makes of the bytes when they arrive in pieces of `piece` bytes: the
// requests read (method and body) and, last, the refusal's status line, if any.
std::vector<std::string> Outcome(const std::string& bytes, std::size_t piece) {
  // Put's header limit has 4096 bytes of slack, so 1024 refuses a header beyond 5120 bytes, such
  // as the one with a 6000-byte field.
  RequestParser parser(1024, 1024);
  std::vector<std::string> out;
  std::string buffer;
  std::size_t sent = 0;
  while (true) {
    std::size_t used = 0;
    RequestParser::Step step = parser.Put(buffer, &used);
    buffer.erase(0, used);
    // The body may already be in the buffer, so Put runs again before more bytes are added.
    if (step == RequestParser::Step::kHeader) continue;
    if (step == RequestParser::Step::kRefused) {
      out.push_back(parser.refusal().substr(0, parser.refusal().find("\r\n")));
      return out;
    }
    if (step == RequestParser::Step::kDone) {
      out.push_back(parser.request().method + " " + parser.request().body);
      parser.Reset();
      continue;
    }
    // A request still incomplete here adds no entry.
    if (sent == bytes.size()) return out;
    buffer += bytes.substr(sent, piece);
    // Capped so that sent meets bytes.size() exactly: 20 bytes in sevens give 7, 14, 20. A piece
    // of 0 would loop forever.
    sent = std::min(bytes.size(), sent + piece);
  }
}

TEST(RequestParserTest, BytesInAnyPiecesReadTheSame) {
  struct Case {
    std::string bytes;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nPOST / HTTP/1.1\r\nHost: a\r\nContent-Length: "
       "3\r\n\r\nabc",
       {"GET ", "POST abc"}},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
       {"POST abc"}},
      // a body holding lone LFs is no header
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\n\n\n\n\n", {"POST \n\n\n\n"}},
      {"GET / HTTP/1.1\r\nHost: a\r\n\n", {"HTTP/1.1 400 Bad Request"}},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\nHost: a\r\n\r\n",
       {"GET ", "HTTP/1.1 400 Bad Request"}},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       {"HTTP/1.1 400 Bad Request"}},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(6000, 'x') + "\r\n\r\n",
       {"HTTP/1.1 431 Request Header Fields Too Large"}},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2000\r\n\r\n",
       {"HTTP/1.1 413 Request Entity Too Large"}},
  };
  for (const Case& c : cases) {
    // One-byte pieces split every CRLF; the full size puts pipelined requests into one buffer.
    for (std::size_t piece : {c.bytes.size(), std::size_t{7}, std::size_t{1}}) {
      EXPECT_EQ(Outcome(c.bytes, piece), c.want) << c.bytes << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace rest
