
/*
 * Tests the error replies, the request context, the form values and the request trace by running
 * handlers and adapters against a ResponseRecorder. MakeRequest builds a bare request, Chain
 * stacks adapters around ErrorHandler, and the trace tests capture the log and turn it back into
 * messages with Messages and Unquote. Adapter order matters throughout: the last in the list runs
 * first, and what needs the request context must come before WithContext in it. A request keeps
 * its form once built, so the table tests make a new request for each case.
 */
#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "microservices/common/api/listener/response_recorder.h"
#include "microservices/common/api/rest/context.h"
#include "microservices/common/api/rest/errors.h"
#include "microservices/common/api/rest/form.h"
#include "microservices/common/api/rest/trace.h"
#include "shared/vxterr/error.h"
#include "tests/fixtures/log_capture.h"

namespace rest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Splits the target at its first "?"; without one, substr(0, npos) makes all of it the path and
// the query stays empty. No context is installed, so GetContext aborts on the result until
// WithContext or SetRequestContext has run.
Request MakeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  std::size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.host = "127.0.0.1:8443";
  r.remote_addr = "127.0.0.1:40000";
  return r;
}

// Chains adapters the way the route table does: the first one ends up innermost.
Handler Chain(HandlerFunc handler, const std::vector<Adapter>& adapters) {
  // {ContextErrorAdapter, WithContext} gives
  // WithContext(ContextErrorAdapter(ErrorHandler(handler))). ErrorHandler is innermost, so an
  // error the handler returns is answered before control comes back to an adapter.
  Handler h = ErrorHandler(std::move(handler));
  for (const Adapter& a : adapters) h = a(h);
  return h;
}

// A "msg" value of a log line, unquoted.
std::string Unquote(const std::string& v) {
  if (v.empty() || v[0] != '"') return v.substr(0, v.find(' '));
  std::string out;
  // Only an unescaped quote ends the value, because the escape branch steps over the character
  // after each backslash.
  for (std::size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
    if (v[i] != '\\') {
      out += v[i];
      continue;
    }
    char c = v[++i];
    if (c == 'n')
      out += '\n';
    else if (c == 't')
      out += '\t';
    else if (c == 'x') {
      // "\xc2" takes the digits c2 and gives the byte 194. The index stands on x, so adding 2 puts
      // it on the last digit and the loop moves past it.
      out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else
      out += c;
  }
  return out;
}

// The "msg" value of every line of a log, unquoted.
std::vector<std::string> Messages(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::size_t at = line.find(" msg=");
    if (at == std::string::npos) continue;
    out.push_back(Unquote(line.substr(at + 5)));
  }
  return out;
}

// --- error reply ---

TEST(ErrorReplyTest, PlainErrorIsInternalErrorWithItsTextAsMessage) {
  ResponseRecorder w;
  // A length set before the failure describes another body and must not go out with the error
  // document.
  w.header().Set("Content-Length", "99");
  Request r = MakeRequest("POST", "/x");
  ErrorHandler([](ResponseWriter&, Request&) { return platform::NewError("not implemented"); })(w,
                                                                                                r);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(),
            R"({"error":{"code":"ErrInternalError","message":"not implemented","detail":""}})"
            "\n");
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.sent_header().Has("Content-Length"));
}

// A peer service's error as another service would relay it.
class PeerFailure : public vxterr::PeerServiceError {
 public:
  std::string Error() const override { return "peer failed"; }
  int GetHTTPError() const override { return 429; }
  // The peer's document is raw JSON and is expected in the reply byte for byte, with < and &
  // unescaped.
  std::string PeerError() const override { return "{\"raw\":\"<peer & text>\"}"; }
};

TEST(ErrorReplyTest, CodedAndPeerErrorDocuments) {
  struct Case {
    platform::Err err;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {vxterr::New(vxterr::ErrInvalidInput, "field \"port\" missing"), 400,
       R"({"error":{"code":"ErrInvalidInput","message":"Input data is invalid","detail":"field \"port\" missing"}})"},
      {vxterr::New(vxterr::ErrAccessDenied, "Permission denied"), 401,
       R"({"error":{"code":"ErrAccessDenied","message":"Access denied","detail":"Permission denied"}})"},
      {vxterr::New(vxterr::ErrConfigReadFailed, "reading <a> & <b>",
                   platform::NewError("open /x: no such file or directory")),
       500,
       R"({"error":{"code":"ErrConfigReadFailed","message":"An error occurred while reading the configuration","detail":"reading \u003ca\u003e \u0026 \u003cb\u003e, open /x: no such file or directory"}})"},
      {vxterr::New(vxterr::ErrInvalidInput, "outer",
                   vxterr::New(vxterr::ErrInternalError, "inner")),
       400,
       R"({"error":{"code":"ErrInvalidInput","message":"Input data is invalid","detail":"outer, ErrInternalError: inner"}})"},
      {vxterr::New(vxterr::ErrorCodeT("ErrNotInTheTable"), "tab\there\x7f\xc3"), 500,
       R"({"error":{"code":"ErrNotInTheTable","message":"Unknown internal error occurred","detail":"tab\there)"
       "\x7f"
       R"(\ufffd"}})"},
      {vxterr::New(vxterr::ErrInternalError, ""), 500,
       R"({"error":{"code":"ErrInternalError","message":"An internal error occurred","detail":""}})"},
      {std::make_shared<PeerFailure>(), 429, R"({"raw":"<peer & text>"})"},
  };
  for (const Case& c : cases) {
    ResponseRecorder w;
    Request r = MakeRequest("POST", "/x");
    ErrorHandler([&](ResponseWriter&, Request&) { return c.err; })(w, r);
    EXPECT_EQ(w.status(), c.status) << c.err->Error();
    EXPECT_EQ(w.body(), c.body + "\n") << c.err->Error();
    EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sent_header().Get("X-Content-Type-Options"), "nosniff");
  }
}

TEST(ErrorReplyTest, PlainErrorTextIsEscapedAsJson) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a<b>&c", R"(a\u003cb\u003e\u0026c)"},
      {"say \"hi\" \\ now", R"(say \"hi\" \\ now)"},
      {"l1\nl2\r\tx\x01\x1f\b\f", R"(l1\nl2\r\tx\u0001\u001f\u0008\u000c)"},
      {"bad \xff\xfe utf8", "bad \\ufffd\\ufffd utf8"},
      {"sep \xe2\x80\xa8 \xe2\x80\xa9", R"(sep \u2028 \u2029)"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    ResponseRecorder w;
    Request r = MakeRequest("POST", "/x");
    ErrorHandler([&](ResponseWriter&, Request&) { return platform::NewError(c.text); })(w, r);
    EXPECT_EQ(w.body(), R"({"error":{"code":"ErrInternalError","message":")" + c.message +
                            R"(","detail":""}})" + "\n")
        << c.text;
  }
}

TEST(ErrorReplyTest, SuccessfulHandlerGetsNoOutputFromTheAdapters) {
  Request r = MakeRequest("POST", "/x");
  ResponseRecorder w;
  Chain(
      [](ResponseWriter& w, Request&) {
        w.Write("done");
        return platform::Err();
      },
      {ContextErrorAdapter, WithContext})(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "done");
  EXPECT_FALSE(w.sent_header().Has("X-Content-Type-Options"));

  ResponseRecorder silent;
  Chain([](ResponseWriter&, Request&) { return platform::Err(); },
        {ContextErrorAdapter, WithContext})(silent, r);
  // A handler that writes nothing must leave the header unwritten, which shows that the adapters
  // do not touch a reply without an error.
  EXPECT_FALSE(silent.wrote_header());
  EXPECT_EQ(silent.body(), "");
}

TEST(ErrorReplyTest, ErrorSlotIsAnsweredAndTheHandlerDoesNotRun) {
  bool ran = false;
  // A check that refuses the request before the handler, as the token checks do.
  Adapter refuse = [](Handler) -> Handler {
    // Leaves the inner handler uncalled and only fills the slot. It has to sit inside
    // ContextErrorAdapter, which clears the slot before its inner handler and answers what it
    // finds afterwards.
    return [](ResponseWriter&, Request& r) { SetRestHandlerError(r, platform::NewError("no")); };
  };
  Request r = MakeRequest("POST", "/x");
  ResponseRecorder w;
  Chain(
      [&](ResponseWriter&, Request&) {
        ran = true;
        return platform::Err();
      },
      {refuse, ContextErrorAdapter, WithContext})(w, r);
  EXPECT_FALSE(ran);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), R"({"error":{"code":"ErrInternalError","message":"no","detail":""}})"
                      "\n");
}

TEST(ErrorReplyTest, HandlerErrorIsAnsweredOnceAndTheSlotStaysEmpty) {
  Request r = MakeRequest("POST", "/x");
  ResponseRecorder w;
  // Starts non-null, so the null check below fails if `peek` never ran.
  platform::Err seen_in_slot = platform::NewError("unset");
  Adapter peek = [&](Handler inner) -> Handler {
    return [&, inner](ResponseWriter& w, Request& r) {
      // The slot is read after ErrorHandler has replied and before ContextErrorAdapter looks at
      // it; an error here would bring a second document.
      inner(w, r);
      seen_in_slot = GetContext(r)->error();
    };
  };
  Chain([](ResponseWriter&, Request&) { return platform::NewError("boom"); },
        {peek, ContextErrorAdapter, WithContext})(w, r);
  EXPECT_EQ(seen_in_slot, nullptr);
  EXPECT_EQ(w.body(), R"({"error":{"code":"ErrInternalError","message":"boom","detail":""}})"
                      "\n");
}

// --- request context ---

TEST(RequestContextTest, TimeoutValueSetsTheDeadline) {
  using std::chrono::seconds;
  struct Case {
    std::string query;
    std::optional<std::chrono::milliseconds> timeout;  // nullopt: no deadline
  };
  // 1.5m is 90 s. Zero needs no unit but 5 does. Zero and negative values are real deadlines that
  // have passed already. The far values probe a signed 64-bit count of nanoseconds, which ends
  // near 2562047.79 hours, so 2562048h overflows and sets no deadline. The parameter name is
  // case-sensitive.
  const std::vector<Case> cases = {
      {"timeout=30s", seconds(30)},
      {"timeout=1.5m", seconds(90)},
      {"timeout=1m30s", seconds(90)},
      {"timeout=0", seconds(0)},
      {"timeout=-5s", seconds(-5)},
      {"timeout=abc", std::nullopt},
      {"timeout=5", std::nullopt},
      {"timeout=", std::nullopt},
      {"timeout=2562047h", std::chrono::hours(2562047)},
      {"timeout=-2562047h", -std::chrono::hours(2562047)},
      {"timeout=2562048h", std::nullopt},
      {"Timeout=30s", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    Request r = MakeRequest("POST", "/x?" + c.query);
    r.header.Set("Content-Type", "application/json");
    r.body = R"({"a":1})";
    // Holds the context beyond the chain, so that its state after WithContext returned can be
    // checked.
    Context seen;
    std::string body_seen;
    // Taken before the chain runs, so the deadline cannot lie closer to it than the timeout.
    auto before = RequestContext::Clock::now();
    ResponseRecorder w;
    WithContext([&](ResponseWriter& w, Request& r) {
      seen = GetContext(r);
      body_seen = r.body;
      // Inside the handler only a timeout of zero or less has ended the context; a missing or
      // unparsed one leaves it open.
      EXPECT_EQ(seen->Done(), c.timeout && c.timeout->count() <= 0) << c.query;
      w.Write("ok");
    })(w, r);
    EXPECT_EQ(w.body(), "ok") << c.query;
    EXPECT_EQ(body_seen, R"({"a":1})") << c.query;
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->Deadline().has_value(), c.timeout.has_value()) << c.query;
    // Far deadlines are held at the end of the clock's range; check the near ones exactly.
    if (c.timeout && seen->Deadline() && std::chrono::abs(*c.timeout) < std::chrono::hours(1)) {
      auto ahead = *seen->Deadline() - before;
      EXPECT_GE(ahead, *c.timeout) << c.query;
      EXPECT_LT(ahead, *c.timeout + seconds(5)) << c.query;
    }
    EXPECT_TRUE(seen->Done()) << "cancelled on the way out: " << c.query;
  }
}

TEST(RequestContextTest, TheErrorSlotAndTheCallerHoldWhatWasSet) {
  Request r = MakeRequest("POST", "/x");
  SetRequestContext(r, RequestContext::New());
  EXPECT_EQ(GetContext(r)->error(), nullptr);
  EXPECT_FALSE(GetContext(r)->caller().has_value());
  GetContext(r)->set_error(nullptr);
  EXPECT_EQ(GetContext(r)->error(), nullptr);
  GetContext(r)->set_caller({"alice", "executeadmin"});
  platform::Err err = platform::NewError("refused");
  SetRestHandlerError(r, err);
  const Context& ctx = GetContext(r);
  EXPECT_EQ(ctx->error(), err);
  ASSERT_TRUE(ctx->caller().has_value());
  EXPECT_EQ(ctx->caller()->user, "alice");
  EXPECT_EQ(ctx->caller()->role, "executeadmin");
}

TEST(RequestContextTest, WiringFaultsAbortTheRequest) {
  Request bare = MakeRequest("POST", "/x");
  EXPECT_THROW(
      {
        try {
          GetContext(bare);
        } catch (const AbortRequest& e) {
          EXPECT_STREQ(e.what(), "Can't find ctx");
          // Rethrown so that EXPECT_THROW still sees the type once the text has been checked.
          throw;
        }
      },
      AbortRequest);
  EXPECT_THROW(SetRestHandlerError(bare, platform::NewError("x")), AbortRequest);

  Request r = MakeRequest("POST", "/x");
  // The scope still ends when the inner chain aborts.
  Context seen;
  ResponseRecorder w;
  // The abort has to pass out through WithContext with its type intact, and the context must be
  // ended all the same.
  EXPECT_THROW(WithContext([&](ResponseWriter&, Request& r) {
                 seen = GetContext(r);
                 throw AbortRequest("");
               })(w, r),
               AbortRequest);
  ASSERT_NE(seen, nullptr);
  EXPECT_TRUE(seen->Done());
}

// --- form values ---

TEST(FormValueTest, SourcesAndParsingRules) {
  struct Case {
    std::string method, content_type, query, body, name, want;
  };
  const std::string json = R"({"timeout":"1s"})";
  // Body values win over query values, but only for POST, PUT and PATCH: the GET case gets q. JSON
  // labelled as a form has no "=" and becomes one long name, so timeout is not found. A pair with
  // ";" or a bad escape disappears whole while its neighbours stay. A bare name gives an empty
  // value, which reads the same as a missing one.
  const std::vector<Case> cases = {
      {"POST", "application/x-www-form-urlencoded", "timeout=5s", "timeout=30s", "timeout", "30s"},
      {"PUT", "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "", "a=1", "a", "1"},
      {"PATCH", "application/x-www-form-urlencoded", "", "a=1", "a", "1"},
      {"GET", "application/x-www-form-urlencoded", "a=q", "a=1", "a", "q"},
      {"POST", "application/x-www-form-urlencoded", "", json, "timeout", ""},
      {"POST", "application/json", "timeout=2s", json, "timeout", "2s"},
      {"POST", "", "a=x+y%21", "a=body", "a", "x y!"},
      {"POST", "", "a=1;b=2&c=3", "", "a", ""},
      {"POST", "", "a=1;b=2&c=3", "", "c", "3"},
      {"POST", "", "a=%zz&b=2&b=3", "", "a", ""},
      {"POST", "", "a=%zz&b=2&b=3", "", "b", "2"},
      {"POST", "", "%61=1", "", "a", "1"},
      {"POST", "", "flag", "", "flag", ""},
  };
  for (const Case& c : cases) {
    Request r = MakeRequest(c.method, "/x?" + c.query);
    if (!c.content_type.empty()) r.header.Set("Content-Type", c.content_type);
    r.body = c.body;
    EXPECT_EQ(FormValue(r, c.name), c.want) << c.method << " " << c.content_type << " " << c.query;
    // The body stays as it came for the handler, a url-encoded one too.
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.content_type << " " << c.query;
  }
}

TEST(FormValueTest, OversizedUrlEncodedBodyIsNotParsed) {
  Request r = MakeRequest("POST", "/x?b=q");
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  // The body is 4 + 10485760 + 10 = 10485774 bytes, which is 14 over the cap.
  r.body = "a=1&" + std::string((10 << 20) + 10, 'x');
  EXPECT_NE(ParseMultipartForm(r), nullptr);
  // The pair a=1 lies well within the cap, yet an oversized body gives no values; the query is
  // still read.
  EXPECT_EQ(FormValue(r, "a"), "");
  EXPECT_EQ(FormValue(r, "b"), "q");
  EXPECT_EQ(FormBodySize(r), (10u << 20) + 1);  // read stopped one byte past the cap
  EXPECT_EQ(r.body.size(), (10u << 20) + 14);
}

// Each part is its header lines, an empty line and its content. The line break added after it
// belongs to the next delimiter and not to the value.
std::string Multipart(const std::vector<std::string>& parts) {
  std::string out = "preamble\r\n";
  for (const std::string& p : parts) out += "--XyZ\r\n" + p + "\r\n";
  return out + "--XyZ--\r\n";
}

TEST(FormValueTest, MultipartValuesComeAfterBodyAndQuery) {
  Request r = MakeRequest("POST", "/x?q=query&both=query");
  r.header.Set("Content-Type", "multipart/form-data; boundary=XyZ");
  r.body = Multipart({
      "Content-Disposition: form-data; name=\"both\"\r\n\r\nmulti",
      "Content-Disposition: form-data; name=\"timeout\"\r\n\r\n30s",
      "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nfile body",
      "Content-Disposition: form-data; name=\"lines\"\r\n\r\none\r\ntwo",
  });
  // Query values go in before multipart ones, so the first value comes from the URL and the second
  // from the body.
  EXPECT_EQ(FormValue(r, "both"), "query");
  EXPECT_EQ(FormValue(r, "timeout"), "30s");
  // A line break inside the content stays, because only one followed by --XyZ ends the part.
  EXPECT_EQ(FormValue(r, "lines"), "one\r\ntwo");
  EXPECT_EQ(FormValue(r, "file"), "");
  EXPECT_EQ(ParsedForm(r)->at("both"), (std::vector<std::string>{"query", "multi"}));
  EXPECT_EQ(FormBodySize(r), r.body.size());
  EXPECT_TRUE(r.body.starts_with("preamble\r\n--XyZ\r\n"));
}

TEST(FormValueTest, BrokenOrOversizedMultipartGivesNoMultipartValues) {
  // One value part just over the budget for values (32 MB plus 10 MB), built in place.
  std::string oversized = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n";
  oversized.reserve(oversized.size() + (42 << 20) + 16);
  // 44040193 bytes, one more than the budget even before the name is charged.
  oversized.append((42 << 20) + 1, 'v');
  oversized += "\r\n--XyZ--\r\n";
  std::vector<std::string> bodies;
  // The first body lacks a closing delimiter, the second has a header line without a colon and the
  // third is over the budget; each fault discards the multipart values and leaves the query's.
  bodies.push_back(
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno closing delimiter");
  bodies.push_back("--XyZ\r\nnot a header line\r\n\r\nv\r\n--XyZ--\r\n");
  bodies.push_back(std::move(oversized));
  for (std::string& body : bodies) {
    Request r = MakeRequest("POST", "/x?q=1");
    r.header.Set("Content-Type", "multipart/form-data; boundary=XyZ");
    r.body = std::move(body);
    EXPECT_EQ(FormValue(r, "a"), "");
    EXPECT_EQ(FormValue(r, "q"), "1");
  }
}

// --- request trace ---

struct TraceRun {
  // `messages` serves the checks on order and text, `raw` the search for secrets, which has to
  // cover the whole log line and not just its message.
  std::vector<std::string> messages;
  std::string raw;
  ResponseRecorder reply;
};

// The texts differ per source, so a failed search tells which one was logged; the cookie text also
// goes into Proxy-Authorization.
constexpr char kSecretHeaderToken[] = "hdrSECRET1";
constexpr char kSecretQueryToken[] = "qrySECRET2";
constexpr char kSecretCookie[] = "ckSECRET3";

TraceRun RunTraced(const std::string& level, const std::vector<Adapter>& adapters,
                   HandlerFunc handler) {
  TraceRun run;
  qeltest::LogCapture log(level);
  // The token stands in the query twice, once with its name written as access%5Ftoken, so that a
  // comparison of undecoded names would let the second through.
  Request r = MakeRequest("POST", std::string("/api/v1/config/x?timeout=30s&access_token=") +
                                      kSecretQueryToken + "&access%5Ftoken=" + kSecretQueryToken);
  r.header.Add("Authorization", std::string("Bearer ") + kSecretHeaderToken);
  r.header.Add("Cookie", std::string("sid=") + kSecretCookie);
  r.header.Add("Proxy-Authorization", std::string("Basic ") + kSecretCookie);
  r.header.Add("Content-Type", "application/json");
  r.header.Add("Content-Length", "2");
  r.body = "{}";
  Chain(std::move(handler), adapters)(run.reply, r);
  run.raw = log.Text();
  run.messages = Messages(run.raw);
  return run;
}

void ExpectNoSecrets(const std::string& raw) {
  EXPECT_THAT(raw, Not(HasSubstr(kSecretHeaderToken)));
  EXPECT_THAT(raw, Not(HasSubstr(kSecretQueryToken)));
  EXPECT_THAT(raw, Not(HasSubstr(kSecretCookie)));
  EXPECT_THAT(raw, Not(HasSubstr("access_token")));
}

const std::regex kContextLine(
    R"(WithContext: r=0x[0-9a-f]+ ctxKey=2 ctx=context\.Background\.WithDeadline\(.* \[.*s\]\)\.WithCancel\n)");
// The tabs and the two bytes \xc2\xb5 of the micro sign are matched literally, while the escape
// before the question mark keeps it from being an operator.
const std::regex kElapsedLine("POST\t/api/v1/config/x\\?timeout=30s\t[0-9.]+(ns|\xc2\xb5s|ms|s)\n");

TEST(TraceTest, TraceOutsideTheContext) {
  // Logger is last in the list and so outermost: its request line is written before WithContext
  // runs, which puts the context line at index 3 and leaves the form still empty.
  TraceRun run = RunTraced("debug", {ContextErrorAdapter, WithContext, Logger()},
                           [](ResponseWriter&, Request&) { return platform::NewError("failed"); });
  ASSERT_EQ(run.messages.size(), 8u) << run.raw;
  EXPECT_EQ(run.messages[0], "rest.loggingHandler.ServeHTTP: Start\n");
  EXPECT_EQ(run.messages[1], "URL=/api/v1/config/x URI=/api/v1/config/x?timeout=30s\n");
  EXPECT_THAT(run.messages[2], HasSubstr("&{Method:POST URL:/api/v1/config/x?timeout=30s "));
  EXPECT_THAT(run.messages[2], HasSubstr(" Form:map[] "));
  EXPECT_THAT(run.messages[2], HasSubstr("Authorization:[<redacted>]"));
  EXPECT_THAT(run.messages[2], HasSubstr("RemoteAddr:127.0.0.1:40000 "));
  EXPECT_TRUE(std::regex_match(run.messages[3], kContextLine)) << run.messages[3];
  EXPECT_EQ(run.messages[4], "ErrorHandler: default - ErrUnknown: failed");
  EXPECT_EQ(run.messages[5], "http status=500(Internal Server Error)\n");
  EXPECT_TRUE(std::regex_match(run.messages[6], kElapsedLine)) << run.messages[6];
  EXPECT_EQ(run.messages[7], "rest.loggingHandler.ServeHTTP: End\n");
  EXPECT_EQ(run.reply.status(), 500);
  ExpectNoSecrets(run.raw);
}

TEST(TraceTest, ContextOutsideTheTrace) {
  // WithContext is outermost here, so its line comes first and the form is built by the time the
  // request is described.
  TraceRun run = RunTraced("debug", {ContextErrorAdapter, Logger(), WithContext},
                           [](ResponseWriter& w, Request&) {
                             w.WriteHeader(401);
                             // A second status is logged as well, but the recorded reply keeps the
                             // first, 401. The log has no reason text for 299, which leaves the
                             // brackets empty.
                             w.WriteHeader(299);
                             return platform::Err();
                           });
  ASSERT_EQ(run.messages.size(), 8u) << run.raw;
  EXPECT_TRUE(std::regex_match(run.messages[0], kContextLine)) << run.messages[0];
  EXPECT_EQ(run.messages[1], "rest.loggingHandler.ServeHTTP: Start\n");
  EXPECT_EQ(run.messages[2], "URL=/api/v1/config/x URI=/api/v1/config/x?timeout=30s\n");
  EXPECT_THAT(run.messages[3], HasSubstr(" Form:map[timeout:[30s]] "));
  EXPECT_EQ(run.messages[4], "http status=401(Unauthorized)\n");
  EXPECT_EQ(run.messages[5], "http status=299()\n");
  EXPECT_TRUE(std::regex_match(run.messages[6], kElapsedLine)) << run.messages[6];
  EXPECT_EQ(run.messages[7], "rest.loggingHandler.ServeHTTP: End\n");
  EXPECT_EQ(run.reply.status(), 401);
  ExpectNoSecrets(run.raw);
  EXPECT_THAT(run.raw, HasSubstr("source="));
}

// The request line of the trace for one request through the context and the trace.
std::string Described(Request r, TraceForm form) {
  qeltest::LogCapture log("debug");
  ResponseRecorder reply;
  Chain([](ResponseWriter&, Request&) { return platform::Err(); },
        {ContextErrorAdapter, Logger(form), WithContext})(reply, r);
  for (const std::string& m : Messages(log.Text())) {
    if (m.starts_with("&{Method:")) return m;
  }
  return "";
}

// A form-labelled body (JSON sent as curl's --data sends it) becomes form fields: on a route
// whose record holds secrets the line shows the query's values and the body's size only.
TEST(TraceTest, FormBodyOfASecretRouteShowsAsItsSize) {
  const std::string body = R"({"db_user":"u","db_pass":"pwSECRET4"})";
  for (TraceForm form : {TraceForm::kAll, TraceForm::kQueryOnly}) {
    // The ";" makes the query a single pair, which ParseQuery drops, so the form holds the body
    // alone; the URL part of the line must still lose the token.
    Request r = MakeRequest("POST", "/api/v1/config/x?timeout=30s;access_token=qrySECRET5");
    r.header.Add("Content-Type", "application/x-www-form-urlencoded");
    r.body = body;
    const std::string line = Described(std::move(r), form);
    EXPECT_THAT(line, Not(HasSubstr("qrySECRET5")));
    if (form == TraceForm::kAll) {
      EXPECT_THAT(line, HasSubstr("pwSECRET4"));  // the routes without secrets, as before
    } else {
      EXPECT_THAT(line, Not(HasSubstr("pwSECRET4")));
      EXPECT_THAT(
          line, HasSubstr(" Form:map[(form body of " + std::to_string(body.size()) + " bytes)] "));
    }
  }
  Request r = MakeRequest("POST", "/api/v1/config/x?timeout=30s&a=1");
  r.header.Add("Content-Type", "application/x-www-form-urlencoded");
  // The body's timeout=5s comes before the query's 30s in the built form, yet the line must show
  // the query's. The body is 10 + 1 + 17 = 28 bytes long.
  r.body = "timeout=5s&db_pass=pwSECRET4";
  const std::string line = Described(std::move(r), TraceForm::kQueryOnly);
  EXPECT_THAT(line, HasSubstr(" Form:map[a:[1] timeout:[30s] (form body of 28 bytes)] "));
  EXPECT_THAT(line, Not(HasSubstr("pwSECRET4")));
  // A JSON body stays unread and the form empty of it.
  Request json = MakeRequest("POST", "/api/v1/config/x?a=1");
  json.header.Add("Content-Type", "application/json");
  json.body = body;
  EXPECT_THAT(Described(std::move(json), TraceForm::kQueryOnly), HasSubstr(" Form:map[a:[1]] "));
}

// Each header value is cut at 4 KiB and the fields together at 16 KiB, both marked.
TEST(TraceTest, HeaderValuesAndFieldsAreCut) {
  Request r = MakeRequest("POST", "/api/v1/config/x");
  r.header.Add("X-Big", std::string(900'000, 'b'));
  // Each of these stays under the 4096-byte limit for one value, so they are cut only by the
  // total: ten times 3000 is well over 16384.
  for (int i = 0; i < 10; ++i) r.header.Add("X-Many-" + std::to_string(i), std::string(3000, 'm'));
  r.host = std::string(10'000, 'h');
  const std::string line = Described(std::move(r), TraceForm::kAll);
  // 16384 bytes of fields and 4096 of host make 20480, which leaves some 5500 for the markers and
  // the other fields.
  EXPECT_LT(line.size(), 26'000u);
  EXPECT_THAT(line, HasSubstr("X-Big:[" + std::string(4096, 'b') + "...(cut, 900000 bytes)]"));
  EXPECT_THAT(line, HasSubstr("...(header fields cut at 16384 bytes)] ContentLength:"));
  EXPECT_THAT(line, HasSubstr(" Host:" + std::string(4096, 'h') + "...(cut, 10000 bytes) "));
  // Small headers are written whole, unmarked.
  Request small = MakeRequest("POST", "/api/v1/config/x");
  small.header.Add("X-Small", "s");
  const std::string plain = Described(std::move(small), TraceForm::kAll);
  EXPECT_THAT(plain, HasSubstr("X-Small:[s]"));
  EXPECT_THAT(plain, Not(HasSubstr("cut")));
}

TEST(TraceTest, NothingIsWrittenAboveDebug) {
  // At info level the trace must write nothing, while the same error still reaches the client as
  // 500.
  TraceRun run = RunTraced("info", {ContextErrorAdapter, Logger(), WithContext},
                           [](ResponseWriter&, Request&) { return platform::NewError("failed"); });
  EXPECT_EQ(run.raw, "");
  EXPECT_EQ(run.reply.status(), 500);
}

}  // namespace
}  // namespace rest
