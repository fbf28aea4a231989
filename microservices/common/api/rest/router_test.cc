/*
 * Checks the router and the adapter chain by calling handlers directly on a ResponseRecorder, with
 * no socket involved. The RouterTest fixture builds a router over two POST routes and a temporary
 * static directory, and Serve sends one request through it. The index page in that directory shows
 * when a request has passed all the routes. The tests of Adapt and of the router without a static
 * tree build their own handlers.
 */
#include "microservices/common/api/rest/router.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "microservices/common/api/listener/response_recorder.h"
#include "microservices/common/api/listener/url.h"
#include "microservices/common/api/rest/context.h"

namespace rest {
namespace {

// Fills in the path and query fields from the target, as the router reads those and not the target
// alone. The target must be one that ParseRequestURI accepts.
Request MakeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  auto u = ParseRequestURI(r.target);
  r.path = u->path;
  r.raw_path = u->raw_path;
  r.raw_query = u->raw_query;
  r.force_query = u->force_query;
  return r;
}

// Whether the request holds none of the route frame's values.
bool NoValues(const Request& r) {
  return !r.values.form && r.values.form_body_size == 0 && r.values.context == nullptr;
}

Handler Mark(std::string text) {
  return [text](ResponseWriter& w, Request&) { w.Write(text); };
}

TEST(AdaptTest, FirstAdapterIsInnermostAndTheValuesAreClearedOnEveryWayOut) {
  std::string order;
  auto tag = [&order](char c) -> Adapter {
    return [&order, c](Handler inner) -> Handler {
      return [&order, c, inner](ResponseWriter& w, Request& r) {
        order += c;
        // Gives each adapter's pass something to clear; the inner handler adds the form.
        r.values.context = RequestContext::New();
        inner(w, r);
      };
    };
  };
  Handler h =
      Adapt([](ResponseWriter&, Request& r) { r.values.form.emplace(); }, {tag('i'), tag('o')});
  ResponseRecorder w;
  Request r;
  h(w, r);
  // The adapter listed last, "o", is outermost and so runs first.
  EXPECT_EQ(order, "oi");
  EXPECT_TRUE(NoValues(r));

  Handler throws = Adapt(
      [](ResponseWriter&, Request& r) {
        r.values.form_body_size = 3;
        throw std::runtime_error("wiring fault");
      },
      {});
  EXPECT_THROW(throws(w, r), std::runtime_error);
  EXPECT_TRUE(NoValues(r));
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("router_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "index.html") << "<html>index</html>";
    router_ = NewRouter({{"A", "POST", "/api/v1/config/ips", Mark("ips")},
                         {"B", "POST", "/api/v1/config/other", Mark("other")}},
                        true, dir_.string());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  ResponseRecorder Serve(std::string method, std::string target) {
    ResponseRecorder w;
    Request r = MakeRequest(std::move(method), std::move(target));
    router_(w, r);
    return w;
  }

  std::filesystem::path dir_;
  Handler router_;
};

TEST_F(RouterTest, Matching) {
  EXPECT_EQ(Serve("POST", "/api/v1/config/ips").body(), "ips");
  // Routes match the decoded path, where "%69" is "i", and the query plays no part.
  EXPECT_EQ(Serve("POST", "/api/v1/config/%69ps?a=b").body(), "ips");
  EXPECT_EQ(Serve("POST", "/api/v1/config/other").body(), "other");
  // Each case misses the routes by one thing: the method, the letter case, or an extra last
  // character that is not "/". All get the index page, though no file has their name.
  for (auto [method, target] : {std::pair{"GET", "/api/v1/config/ips"},
                                {"POST", "/api/v1/config/IPS"},
                                {"POST", "/api/v1/config/ips2"}}) {
    ResponseRecorder w = Serve(method, target);
    EXPECT_EQ(w.status(), 200) << target;
    EXPECT_EQ(w.body(), "<html>index</html>") << target;
  }
}

TEST_F(RouterTest, Redirects) {
  // The first three paths are already clean and reach the redirect that drops the slash after a
  // route's pattern. The other four change when cleaned and are redirected before any route is
  // tried.
  const struct {
    const char* method;
    const char* target;
    const char* location;
  } cases[] = {
      {"POST", "/api/v1/config/ips/", "/api/v1/config/ips"},
      {"POST", "/api/v1/config/ips/?x=1", "/api/v1/config/ips?x=1"},
      {"POST", "/api/v1/config/%69ps/", "/api/v1/config/ips"},
      {"GET", "/a//b/./c/..", "/a/b"},
      {"GET", "/a/../b/?q", "/b/?q"},
      {"POST", "/api//v1/config/ips", "/api/v1/config/ips"},
      {"GET", "/%2e%2e/x", "/x"},
  };
  for (const auto& c : cases) {
    ResponseRecorder w = Serve(c.method, c.target);
    EXPECT_EQ(w.status(), 301) << c.target;
    EXPECT_EQ(w.sent_header().Get("Location"), c.location) << c.target;
    // Redirect writes a body only for GET and the slash cases are POST; the clean-path redirect
    // writes none at all.
    EXPECT_EQ(w.body(), "") << c.target;
  }
}

TEST(RouterWithoutStaticTest, UnmatchedIs404) {
  // The directory is named but serve_static is false, which alone must keep the static tree out.
  Handler router = NewRouter({}, false, "/tmp");
  ResponseRecorder w;
  Request r = MakeRequest("GET", "/x");
  router(w, r);
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
}

}  // namespace
}  // namespace rest
