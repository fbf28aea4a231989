// "getlocalip" and "ips" in a network namespace of their own: an interface named eth0 with
// documentation addresses (TEST-NET, 2001:db8::/32), kind dummy, or a bridge without ports where
// the kernel has no dummy interfaces; neither carries traffic. Each case makes a fresh namespace
// with `ip netns add`, runs the handlers on a thread that entered it, and removes it again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "config/api/configrest/handlers.h"
#include "microservices/common/api/listener/response_recorder.h"
#include "shared/platform/os/run.h"

namespace {

// Runs `ip` with the arguments; the failure text, or "" on success.
std::string Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::RunResult r = platform::RunProgram({.args = argv});
  if (!r.error) return "";
  std::string text = "ip";
  for (const std::string& a : args) text += " " + a;
  return text + ": " + r.error->Error() + ": " + r.err;
}

// A network namespace that lives as long as the object.
class Namespace {
 public:
  explicit Namespace(std::string name) : name_(std::move(name)) {
    failure_ = Ip({"netns", "add", name_});
    made_ = failure_.empty();
  }
  ~Namespace() {
    if (made_) {
      EXPECT_EQ(Ip({"netns", "delete", name_}), "");
    }
  }
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  const std::string& failure() const { return failure_; }
  // Runs `ip -n <name> ...`.
  std::string Do(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-n", name_});
    return Ip(args);
  }
  // eth0 as a dummy interface, or a bridge without ports; no address of its own making.
  std::string AddEth0() const {
    if (!Do({"link", "add", "eth0", "type", "dummy"}).empty()) {
      if (std::string err = Do({"link", "add", "eth0", "type", "bridge"}); !err.empty()) return err;
    }
    if (std::string err = Do({"link", "set", "eth0", "addrgenmode", "none"}); !err.empty())
      return err;
    return Do({"link", "set", "eth0", "up"});
  }

  struct Replies {
    int local_status = 0;
    std::string local_body;
    std::string local_type;
    int ips_status = 0;
    std::string ips_body;
    std::string ips_type;
    std::string failure;
  };
  // The two routes' replies, from a thread inside the namespace.
  Replies Ask() const {
    Replies out;
    std::thread([&] {
      int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        out.failure = "cannot enter the namespace " + name_;
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      rest::Request req;
      rest::ResponseRecorder local, ips;
      if (platform::Err err = configrest::getlocalip(local, req)) out.failure = err->Error();
      if (platform::Err err = configrest::ListIPAddressess(ips, req)) out.failure = err->Error();
      out.local_status = local.status();
      out.local_body = local.body();
      out.local_type = local.sent_header().Get("Content-Type");
      out.ips_status = ips.status();
      out.ips_body = ips.body();
      out.ips_type = ips.sent_header().Get("Content-Type");
    }).join();
    return out;
  }

 private:
  std::string name_;
  std::string failure_;
  bool made_ = false;
};

struct Case {
  const char* name;
  std::vector<std::vector<std::string>> setup;  // `ip -n <ns>` commands after lo and eth0
  bool eth0;
  std::string localip;
  std::string ips;
};

TEST(InterfaceRoutes, AnswerFromTheNamespacesInterfaces) {
  const std::vector<Case> cases = {
      {"no eth0: lo's 127 address is left out, ::1 is listed",
       {},
       false,
       "",
       R"([{"device":"0","ipaddress":"::1"}])"},
      {"two IPv4 addresses on eth0: the later one",
       {{"addr", "add", "192.0.2.5/24", "dev", "eth0"},
        {"addr", "add", "198.51.100.7/24", "dev", "eth0"},
        {"-6", "addr", "add", "2001:db8::5/64", "dev", "eth0", "nodad"}},
       true,
       "198.51.100.7",
       R"([{"device":"0","ipaddress":"192.0.2.5"},{"device":"0","ipaddress":"198.51.100.7"},)"
       R"({"device":"0","ipaddress":"::1"},{"device":"0","ipaddress":"2001:db8::5"}])"},
      {"IPv6 only on eth0, link-local included",
       {{"-6", "addr", "add", "2001:db8:0:1::5/64", "dev", "eth0", "nodad"},
        {"-6", "addr", "add", "fe80::5/64", "dev", "eth0", "nodad"}},
       true,
       "",
       R"([{"device":"0","ipaddress":"::1"},{"device":"0","ipaddress":"2001:db8:0:1::5"},)"
       R"({"device":"0","ipaddress":"fe80::5"}])"},
      {"only 127 addresses, one of them on eth0",
       {{"-6", "addr", "flush", "dev", "lo"},
        {"addr", "add", "127.0.0.2/8", "dev", "lo"},
        {"addr", "add", "127.3.0.1/16", "dev", "eth0"}},
       true,
       "",
       "null"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Namespace ns("qel-netns-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    if (!ns.failure().empty()) GTEST_SKIP() << "no network namespace: " << ns.failure();
    ASSERT_EQ(ns.Do({"link", "set", "lo", "up"}), "");
    if (c.eth0) {
      ASSERT_EQ(ns.AddEth0(), "");
    }
    for (const auto& cmd : c.setup) ASSERT_EQ(ns.Do(cmd), "");

    Namespace::Replies got = ns.Ask();
    ASSERT_EQ(got.failure, "");
    EXPECT_EQ(got.local_status, 200);
    EXPECT_EQ(got.local_body, c.localip);
    EXPECT_EQ(got.local_type, "");
    EXPECT_EQ(got.ips_status, 200);
    EXPECT_EQ(got.ips_body, c.ips + "\n");
    EXPECT_EQ(got.ips_type, "");
  }
}

}  // namespace
