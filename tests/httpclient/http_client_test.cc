// The outgoing request function against real HTTP and HTTPS servers on loopback
// (tests/fixtures/https_server.py, one process for the whole program).

#include "shared/platform/net/http_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using platform::HttpDo;
using platform::HttpFailure;
using platform::HttpFailureOf;
using platform::HttpRequest;

struct Env {
  std::string source, tmp, pki, root;
  std::map<std::string, int> ports;
  pid_t server = -1;
  int server_stdin = -1;
};
Env& TheEnv() {
  static Env e;
  return e;
}

// Runs a program with its output discarded; its exit status, or -1.
int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts the servers; fills the port table from the line they print once they listen.
bool StartServers(const std::vector<std::string>& listeners) {
  Env& e = TheEnv();
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
  std::vector<std::string> args = {"/usr/bin/python3",
                                   e.source + "/tests/fixtures/https_server.py"};
  args.insert(args.end(), listeners.begin(), listeners.end());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  int rc = posix_spawn(&e.server, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  e.server_stdin = in[1];
  std::string line;
  char c;
  while (rc == 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  auto ports = nlohmann::json::parse(line, nullptr, false);
  if (rc != 0 || !ports.is_object()) return false;
  for (const auto& [name, port] : ports.items()) e.ports[name] = port.get<int>();
  return true;
}

void StopServers() {
  Env& e = TheEnv();
  if (e.server_stdin >= 0) ::close(e.server_stdin);
  if (e.server > 0) ::waitpid(e.server, nullptr, 0);
}

std::string Url(const std::string& scheme, const std::string& listener, const std::string& path,
                const std::string& host = "127.0.0.1") {
  return scheme + "://" + host + ":" + std::to_string(TheEnv().ports.at(listener)) + path;
}

// A port nothing listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

HttpRequest TrustedRequest(const std::string& method, const std::string& url) {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.tls.ca_file = TheEnv().pki + "/ca.crt";
  return r;
}

nlohmann::json Echoed(const platform::HttpResponse& resp) {
  return nlohmann::json::parse(resp.body, nullptr, false);
}

// The value of a header field as the server received it, "" when absent.
std::string SeenHeader(const nlohmann::json& echo, const std::string& name) {
  for (const auto& kv : echo["headers"]) {
    if (kv[0].get<std::string>() == name) return kv[1].get<std::string>();
  }
  return "";
}

bool SawHeader(const nlohmann::json& echo, const std::string& name) {
  for (const auto& kv : echo["headers"]) {
    if (kv[0].get<std::string>() == name) return true;
  }
  return false;
}

TEST(HttpDo, PostOverTrustedTlsSendsExactlyTheCallersFields) {
  HttpRequest r = TrustedRequest("POST", Url("https", "trusted", "/echo"));
  r.headers = {{"Content-Type", "application/json; charset=UTF-8"}};
  r.body = "{\"key\":\"" + std::string(2000, 'k') + "\"}";  // past the size that would add Expect
  r.timeout = std::chrono::seconds(30);
  auto resp = HttpDo(r);
  ASSERT_TRUE(resp) << platform::ErrorText(resp.error());
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->status_text, "200 OK");
  EXPECT_EQ(resp->Header("content-type"), "application/json");
  auto echo = Echoed(*resp);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], r.body);
  EXPECT_EQ(SeenHeader(echo, "Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(SeenHeader(echo, "Content-Length"), std::to_string(r.body.size()));
  EXPECT_FALSE(SawHeader(echo, "Expect"));
  EXPECT_FALSE(SawHeader(echo, "Accept"));
  EXPECT_EQ(echo["client_cn"], "");
}

TEST(HttpDo, PlainHttpGetWithBasicAuthAndStatusesAsSent) {
  HttpRequest r;
  r.url = Url("http", "plain", "/echo");
  r.headers = {{"Authorization", "Basic dXNlcjpwYXNz"}};
  auto resp = HttpDo(r);
  ASSERT_TRUE(resp) << platform::ErrorText(resp.error());
  auto echo = Echoed(*resp);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(SeenHeader(echo, "Authorization"), "Basic dXNlcjpwYXNz");
  EXPECT_FALSE(SawHeader(echo, "Content-Type"));

  struct Case {
    const char* path;
    int status;
    const char* text;
  };
  for (const Case& c :
       {Case{"/status/503", 503, "503 Service Unavailable"},
        Case{"/status/401", 401, "401 Unauthorized"}, Case{"/redirect", 302, "302 Found"}}) {
    SCOPED_TRACE(c.path);
    HttpRequest s;
    s.url = Url("http", "plain", c.path);
    auto got = HttpDo(s);
    ASSERT_TRUE(got) << platform::ErrorText(got.error());
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->status_text, c.text);
  }
}

TEST(HttpDo, RedirectsFollowedOnlyWhenAsked) {
  HttpRequest r = TrustedRequest("GET", Url("https", "trusted", "/redirect"));
  auto kept = HttpDo(r);
  ASSERT_TRUE(kept) << platform::ErrorText(kept.error());
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->Header("Location"), "/echo");
  r.follow_redirects = true;
  auto followed = HttpDo(r);
  ASSERT_TRUE(followed) << platform::ErrorText(followed.error());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(Echoed(*followed)["path"], "/echo");
}

TEST(HttpDo, SystemBundleUnderTheHostRoot) {
  // The host root's bundle holds the test CA: with no CA file given it is the trust anchor.
  HttpRequest r;
  r.url = Url("https", "trusted", "/echo");
  auto resp = HttpDo(r);
  ASSERT_TRUE(resp) << platform::ErrorText(resp.error());
  EXPECT_EQ(resp->status, 200);
}

TEST(HttpDo, ClientCertificateRequiredByTheServer) {
  HttpRequest r = TrustedRequest("POST", Url("https", "mtls", "/echo"));
  r.tls.cert_file = TheEnv().pki + "/client.crt";
  r.tls.key_file = TheEnv().pki + "/client.key";
  auto resp = HttpDo(r);
  ASSERT_TRUE(resp) << platform::ErrorText(resp.error());
  EXPECT_EQ(Echoed(*resp)["client_cn"], "client");
}

TEST(HttpDo, ConcurrentRequestsFromManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &ok] {
      for (int n = 0; n < 5; ++n) {
        HttpRequest r = TrustedRequest("POST", Url("https", i % 2 ? "mtls" : "trusted", "/echo"));
        r.tls.cert_file = TheEnv().pki + "/client.crt";
        r.tls.key_file = TheEnv().pki + "/client.key";
        r.body = std::to_string(i * 100 + n);
        auto resp = HttpDo(r);
        if (resp && resp->status == 200 && Echoed(*resp)["body"] == r.body) ++ok[i];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ok[i], 5) << i;
}

// The bounds a caller sets on what a reply makes it read, where the reply passes; the replies past
// them are among the failures below. A reply of another status would otherwise wait for a body
// that never comes: the time-out is the guard, not the measure.
TEST(HttpDo, StatusFirstAndBoundedReplies) {
  auto request = [](const std::string& path, auto change) {
    HttpRequest r = TrustedRequest("GET", Url("https", "trusted", path));
    r.timeout = std::chrono::seconds(60);
    change(r);
    return r;
  };
  auto only_ok = [](HttpRequest& r) { r.body_only_for_status = 200; };

  // Another status: returned at its header, its body (announced, cut short) not waited for.
  auto other = HttpDo(request("/cutshort/500", only_ok));
  ASSERT_TRUE(other) << platform::ErrorText(other.error());
  EXPECT_EQ(other->status, 500);
  EXPECT_EQ(other->Header("Content-Length"), "100");
  EXPECT_EQ(other->body, "");
  // The status wanted: its body is read.
  auto ok = HttpDo(request("/status/200", only_ok));
  ASSERT_TRUE(ok) << platform::ErrorText(ok.error());
  EXPECT_EQ(ok->body, "status 200\n");

  // A body of exactly the bound passes ("status 503\n" is 11 bytes).
  auto exact = HttpDo(request("/status/503", [](HttpRequest& r) { r.max_body_bytes = 11; }));
  ASSERT_TRUE(exact) << platform::ErrorText(exact.error());
  EXPECT_EQ(exact->body, "status 503\n");
}

TEST(HttpDo, FailuresInThePlatformsWords) {
  const Env& e = TheEnv();
  const int closed = ClosedPort();
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed) + "/x";
  struct Case {
    const char* name;
    HttpRequest req;
    HttpFailure kind;
    std::string text;
  };
  auto trusted = [](const std::string& method, const std::string& url) {
    return TrustedRequest(method, url);
  };
  auto with = [](HttpRequest r, auto change) {
    change(r);
    return r;
  };
  const std::string untrusted = Url("https", "untrusted", "/echo");
  const std::string mismatch = Url("https", "mismatch", "/echo", "127.0.0.2");
  const std::string to_plain = Url("https", "plain", "/echo");
  const std::string hang = Url("https", "trusted", "/hang");
  const std::string slow = Url("https", "trusted", "/slowbody");
  const std::string mtls = Url("https", "mtls", "/echo");
  const std::string tls13 = Url("https", "tls13", "/echo");
  const std::string ok = Url("https", "trusted", "/echo");
  auto short_timeout = [](HttpRequest& r) { r.timeout = std::chrono::milliseconds(300); };
  // The cut-short body needs the handshake and the header inside the time-out, which takes
  // longer on a loaded machine under the sanitizers.
  auto body_timeout = [](HttpRequest& r) { r.timeout = std::chrono::seconds(5); };
  // A bound on the reply stops it at once; the time-out only guards against a read without end.
  auto bounded = [](std::size_t header, std::size_t body) {
    return [=](HttpRequest& r) {
      r.timeout = std::chrono::seconds(60);
      r.max_header_bytes = header;
      r.max_body_bytes = body;
    };
  };
  const std::string endless_headers = Url("https", "trusted", "/headers");
  const Case cases[] = {
      {"refused", trusted("POST", refused), HttpFailure::kTransport,
       "Post \"" + refused + "\": dial tcp 127.0.0.1:" + std::to_string(closed) +
           ": connect: connection refused"},
      {"untrusted", trusted("POST", untrusted), HttpFailure::kTransport,
       "Post \"" + untrusted + "\": x509: certificate signed by unknown authority"},
      {"untrusted by the system bundle",
       with(trusted("GET", untrusted), [](HttpRequest& r) { r.tls.ca_file.clear(); }),
       HttpFailure::kTransport,
       "Get \"" + untrusted + "\": x509: certificate signed by unknown authority"},
      {"other host", trusted("POST", mismatch), HttpFailure::kTransport,
       "Post \"" + mismatch + "\": x509: certificate is valid for 127.0.0.1, ::1, not 127.0.0.2"},
      {"plain server", trusted("GET", to_plain), HttpFailure::kTransport,
       "Get \"" + to_plain + "\": http: server gave HTTP response to HTTPS client"},
      {"no answer", with(trusted("POST", hang), short_timeout), HttpFailure::kTransport,
       "Post \"" + hang +
           "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"body cut short", with(trusted("GET", slow), body_timeout), HttpFailure::kBody,
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
      {"a body announced past the bound",
       with(trusted("GET", Url("https", "trusted", "/status/503")), bounded(0, 10)),
       HttpFailure::kBody, "net/http: server response body exceeded 10 bytes; aborted"},
      {"a body announced past the bound, then nothing sent",
       with(trusted("GET", Url("https", "trusted", "/cutshort/200")), bounded(0, 99)),
       HttpFailure::kBody, "net/http: server response body exceeded 99 bytes; aborted"},
      {"a body without end",
       with(trusted("GET", Url("https", "trusted", "/endless")), bounded(0, 1 << 20)),
       HttpFailure::kBody, "net/http: server response body exceeded 1048576 bytes; aborted"},
      {"header fields without end", with(trusted("GET", endless_headers), bounded(1 << 16, 0)),
       HttpFailure::kTransport,
       "Get \"" + endless_headers +
           "\": net/http: server response headers exceeded 65536 bytes; aborted"},
      {"no client certificate", trusted("POST", mtls), HttpFailure::kTransport,
       "Post \"" + mtls + "\": remote error: tls: certificate required"},
      {"version limits",
       with(trusted("GET", tls13), [](HttpRequest& r) { r.tls.max_version = 0x0303; }),
       HttpFailure::kTransport,
       "Get \"" + tls13 + "\": remote error: tls: protocol version not supported"},
      {"missing CA file",
       with(trusted("GET", ok), [&](HttpRequest& r) { r.tls.ca_file = e.tmp + "/missing.pem"; }),
       HttpFailure::kTransport,
       "Get \"" + ok + "\": open " + e.tmp + "/missing.pem: no such file or directory"},
      {"CA file without certificates",
       with(trusted("GET", ok), [&](HttpRequest& r) { r.tls.ca_file = e.pki + "/ca.key"; }),
       HttpFailure::kTransport,
       "Get \"" + ok + "\": x509: certificate signed by unknown authority"},
      {"key of another certificate",
       with(trusted("GET", mtls),
            [&](HttpRequest& r) {
              r.tls.cert_file = e.pki + "/client.crt";
              r.tls.key_file = e.pki + "/server.key";
            }),
       HttpFailure::kTransport, "Get \"" + mtls + "\": tls: private key does not match public key"},
      {"blank in host", trusted("POST", "https://a b:8105/api"), HttpFailure::kBuild,
       "parse \"https://a b:8105/api\": invalid character \" \" in host name"},
      {"bad port", trusted("GET", "http://127.0.0.1:80x/"), HttpFailure::kBuild,
       "parse \"http://127.0.0.1:80x/\": invalid port \":80x\" after host"},
      {"control character", trusted("GET", "http://a/\n"), HttpFailure::kBuild,
       "parse \"http://a/\\n\": net/url: invalid control character in URL"},
      {"other scheme", trusted("GET", "ftp://127.0.0.1/x"), HttpFailure::kTransport,
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"no host", trusted("GET", "http:"), HttpFailure::kTransport,
       "Get \"http:\": http: no Host in request URL"},
      {"redirect to a closed port",
       with(trusted("POST", Url("http", "plain", "/redirect?to=") + refused),
            [](HttpRequest& r) { r.follow_redirects = true; }),
       HttpFailure::kTransport,
       "Get \"" + refused + "\": dial tcp 127.0.0.1:" + std::to_string(closed) +
           ": connect: connection refused"},
      {"password hidden",
       trusted("GET", "http://user:secret@127.0.0.1:" + std::to_string(closed) + "/"),
       HttpFailure::kTransport,
       "Get \"http://user:***@127.0.0.1:" + std::to_string(closed) +
           "/\": dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = HttpDo(c.req);
    ASSERT_FALSE(got) << got->status;
    EXPECT_EQ(platform::ErrorText(got.error()), c.text);
    EXPECT_EQ(HttpFailureOf(got.error()), c.kind);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  Env& e = TheEnv();
  const char* src = std::getenv("QEL_SOURCE_DIR");
  e.source = src ? src : QEL_SOURCE_DIR_FALLBACK;
  std::string tmpl = "/tmp/qel-https-XXXXXX";
  e.tmp = ::mkdtemp(tmpl.data());
  e.pki = e.tmp + "/pki";
  e.root = e.tmp + "/root";
  // Read once at first use: set before anything runs. Proxies in the environment must be
  // ignored, so they point nowhere.
  ::setenv("QEL_HOST_ROOT", e.root.c_str(), 1);
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    ::setenv(proxy, "http://127.0.0.1:1", 1);
  }
  int rc = 1;
  const std::string self = e.pki + "/self.crt", self_key = e.pki + "/self.key";
  std::filesystem::create_directories(e.root + "/etc/ssl/certs");
  if (Run({"bash", e.source + "/tests/fixtures/pki.sh", e.pki}) == 0 &&
      Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self_key, "-out",
           self, "-days", "30", "-subj", "/CN=localhost", "-addext",
           "subjectAltName=DNS:localhost,IP:127.0.0.1"}) == 0) {
    std::filesystem::copy_file(e.pki + "/ca.crt", e.root + "/etc/ssl/certs/ca-certificates.crt");
    const std::string pair = e.pki + "/server.crt," + e.pki + "/server.key";
    if (StartServers({"trusted=tls:127.0.0.1:" + pair, "mismatch=tls:127.0.0.2:" + pair,
                      "untrusted=tls:127.0.0.1:" + self + "," + self_key,
                      "mtls=tls:127.0.0.1:" + pair + ",client=" + e.pki + "/ca.crt",
                      "tls13=tls:127.0.0.1:" + pair + ",tls13", "plain=plain:127.0.0.1:"})) {
      rc = RUN_ALL_TESTS();
    } else {
      std::fprintf(stderr, "the test servers did not start\n");
    }
  } else {
    std::fprintf(stderr, "the test certificates could not be made\n");
  }
  StopServers();
  std::filesystem::remove_all(e.tmp);
  return rc;
}
