/*
 * Pins down what route handlers accept as a JSON body and the exact bytes they send back. The
 * reading test feeds each body to both decoders to show where they differ. The reply test runs the
 * writers through ReplyWriter and inspects the serialized response, so the content type the server
 * picks itself is covered too.
 */
#include "microservices/common/api/rest/body.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "microservices/common/api/listener/reply.h"

namespace rest {
namespace {

// Fields ties JSON keys to members; the replies list the keys in the order of these calls.
struct Login {
  std::string username;
  std::string ldap_host;
  template <class V>
  void Fields(V& v) {
    v("username", username);
    v("ldap_host", ldap_host);
  }
};

struct HostIp {
  std::string Device;
  std::string IPaddress;
  template <class V>
  void Fields(V& v) {
    v("device", Device);
    v("ipaddress", IPaddress);
  }
};

TEST(BodyTest, LenientAndWholeBodyReading) {
  struct Case {
    std::string body;
    std::string lenient;  // "" for success
    std::string whole;
  };
  // The decoders part on trailing data, which only the whole-body reading refuses, and on the
  // wording for empty or cut-off input. A body that is bad from its first byte fails alike in
  // both.
  const Case cases[] = {
      {R"({"USERNAME":"alice","other":1})", "", ""},
      {R"({"username":"alice"} trailing)", "", "invalid character 't' after top-level value"},
      {R"({"username":"alice"}{"username":"bob"})", "",
       "invalid character '{' after top-level value"},
      {"", "EOF", "unexpected end of JSON input"},
      {R"({"username":"al)", "unexpected EOF", "unexpected end of JSON input"},
      {"hello", "invalid character 'h' looking for beginning of value",
       "invalid character 'h' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Request r;
    r.body = c.body;
    // Each decoder fills its own value, so the check on a below cannot pass on what the second one
    // read.
    Login a, b;
    EXPECT_EQ(platform::ErrorText(DecodeBody(r, a)), c.lenient.empty() ? "<nil>" : c.lenient);
    EXPECT_EQ(platform::ErrorText(DecodeWholeBody(r, b)), c.whole.empty() ? "<nil>" : c.whole);
    if (c.lenient.empty()) {
      // Holds for the "USERNAME" key, matched ignoring case, and for two values in a row, where
      // the first counts and "bob" stays unread.
      EXPECT_EQ(a.username, "alice");
    }
  }
}

// The reply as the client receives it, through the server's reply writer.
TEST(BodyTest, ReplyForms) {
  const std::vector<HostIp> ips = {{"eth0", "192.0.2.5"}};
  // A fixed time keeps the serialized reply the same on each run.
  const auto now = std::chrono::system_clock::from_time_t(0);
  struct Case {
    std::function<void(ResponseWriter&)> write;
    std::string content_type;
    std::string body;
  };
  const Case cases[] = {
      {[&](ResponseWriter& w) { WriteJsonLine(w, ips); }, "text/plain; charset=utf-8",
       R"([{"device":"eth0","ipaddress":"192.0.2.5"}])"
       "\n"},
      {[&](ResponseWriter& w) { WriteJsonLine(w, std::vector<HostIp>{}); },
       "text/plain; charset=utf-8", "null\n"},
      {[&](ResponseWriter& w) {
         WriteJsonLine(w, Login{"a<b>&", ""}, kContentTypeJson);
       },
       "application/json",
       R"({"username":"a\u003cb\u003e\u0026","ldap_host":""})"
       "\n"},
      {[&](ResponseWriter& w) { WriteJsonLine(w, Login{}, kContentTypeJsonUtf8); },
       "application/json; charset=UTF-8",
       R"({"username":"","ldap_host":""})"
       "\n"},
      {[&](ResponseWriter& w) { WriteJson(w, ips); }, "text/plain; charset=utf-8",
       R"([{"device":"eth0","ipaddress":"192.0.2.5"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ReplyWriter w("POST", true);
    c.write(w);
    EXPECT_EQ(w.status(), 200);
    const std::string reply = w.Serialize(true, now);
    EXPECT_NE(reply.find("\r\nContent-Type: " + c.content_type + "\r\n"), std::string::npos)
        << reply;
    // The blank line in front anchors the start of the body, so extra bytes before or after it
    // fail the check.
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.body)) << reply;
  }
}

}  // namespace
}  // namespace rest
