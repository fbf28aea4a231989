/*
 * Tests the ZooKeeper configuration store against a real TLS server, from the first start on an
 * empty tree to server restarts and expired sessions. Changes are made through the store and read
 * back through kazoo, or made by kazoo and observed through the store, so that the two check each
 * other. The server's tree is shared by the whole program: the first test needs it empty, and
 * later ones set the nodes they depend on or put them back. Most tests use the shared connection,
 * which Reset drops so that the next call connects afresh; DialTable calls the dial function
 * directly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "shared/platform/os/env.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/qzk.h"
#include "shared/qzk/zk_client.h"
#include "tests/fixtures/files.h"
#include "tests/fixtures/zookeeper_fixture.h"

namespace {

using namespace std::chrono_literals;
using zktest::Kz;
using zktest::TheEnv;

const std::string C = "/kandorwell/qel/config";

// Polls cond every 20 ms until it holds or the limit passes. The last call after the deadline
// catches a condition that came true during the final sleep.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

using Store = zktest::StoreTest;

// Must run first: the server's tree is still empty.
TEST_F(Store, FreshStoreGetsTheBaseNodesWithTheDigestAclOnly) {
  // Guards the precondition: if another test had already created nodes, the checks below would
  // prove nothing about a first start.
  ASSERT_EQ(Kz({"get", "/kandorwell"})["missing"], true);
  ASSERT_EQ(qzk::InitQZK(), nullptr);
  const std::string digest = Kz({"digest"}).get<std::string>();
  // Each base node with the data it must hold; the same table supplies the paths for the dump.
  const std::pair<std::string, std::string> want[] = {
      {"/kandorwell", ""},
      {"/kandorwell/qel", ""},
      {C, ""},
      {C + "/loglevel", "error"},
      {C + "/recovery", ""},
      {C + "/mediavolume", ""},
      {C + "/mediavolume/mediavolpath", ""},
      {C + "/mediavolume/servername", ""},
  };
  std::vector<std::string> args{"dump"};
  for (const auto& [path, data] : want) args.push_back(path);
  auto dump = Kz(args);
  // The whole list is compared, so an additional entry, such as one open to everybody, fails the
  // test as well.
  const auto acl = nlohmann::json::parse("[[31, \"digest\", \"" + digest + "\"]]");
  for (const auto& [path, data] : want) {
    SCOPED_TRACE(path);
    EXPECT_EQ(dump[path]["data"], data);
    // ZooKeeper counts data writes from 0, so this shows that each node was created with its data
    // and not written again.
    EXPECT_EQ(dump[path]["version"], 0);
    EXPECT_EQ(dump[path]["acl"], acl);
  }
  // Lists direct children only, so the two nodes below mediavolume do not appear, and any extra
  // node would fail the comparison.
  EXPECT_EQ(Kz({"children", C}), nlohmann::json::parse(R"(["loglevel","mediavolume","recovery"])"));

  // A second start on the existing tree changes nothing, the level included.
  Kz({"set", C + "/loglevel", "info"});
  qzk::Reset();
  ASSERT_EQ(qzk::InitQZK(), nullptr);
  auto level = Kz({"get", C + "/loglevel"});
  EXPECT_EQ(level["data"], "info");
  // The one write by kazoo took the version from 0 to 1; a rewrite by the second start would have
  // made it 2, even with the same data.
  EXPECT_EQ(level["version"], 1);
  // Puts the level back, because the next test expects each parameter at its default in the same
  // tree.
  Kz({"set", C + "/loglevel", "error"});
}

TEST_F(Store, ParametersDefaultsWritesAndRefusals) {
  for (const qzk::ParamRow& row : qzk::ParamTable()) {
    SCOPED_TRACE(std::string(row.name));
    auto got = qzk::GetConfigParam(row.name);
    ASSERT_TRUE(got) << platform::ErrorText(got.error());
    // Holds only while no earlier test has left another value in the shared tree.
    EXPECT_EQ(*got, row.default_value);
  }
  // The first test found neither node under the configuration path, so reading a parameter has
  // also stored its default.
  EXPECT_EQ(Kz({"get", C + "/dbsecure"})["data"], "no");
  EXPECT_EQ(Kz({"get", C + "/cbvprefix"})["data"], "_CBV");

  // The mixed-case name ends up in the lower-case node, and the read below by the lower-case name
  // finds it.
  ASSERT_EQ(qzk::SetConfigParam("KafkaUri", "127.0.0.1:9093"), nullptr);
  EXPECT_EQ(Kz({"get", C + "/kafkauri"})["data"], "127.0.0.1:9093");
  EXPECT_EQ(*qzk::GetConfigParam("kafkauri"), "127.0.0.1:9093");

  // A write with a version that another client moved on fails with the client's error.
  auto sh = qzk::Connection();
  ASSERT_TRUE(sh);
  // Takes the version before kazoo writes. ZooKeeper accepts a conditional write only if the
  // version still matches, so the later Set must fail.
  auto before = sh->conn->Exists(C + "/kafkauri");
  Kz({"set", C + "/kafkauri", "elsewhere"});
  auto stale = sh->conn->Set(C + "/kafkauri", "mine", before->stat.version);
  ASSERT_FALSE(stale);
  EXPECT_EQ(platform::ErrorText(stale.error()), "zk: version conflict");

  // Taken before the refused calls and compared after them, to show that an unknown name creates
  // no node.
  auto children = Kz({"children", C});
  auto bad = qzk::GetConfigParam("nosuchparam");
  ASSERT_FALSE(bad);
  EXPECT_EQ(platform::ErrorText(bad.error()), "Invalid config parameter");
  EXPECT_EQ(platform::ErrorText(qzk::SetConfigParam("nosuchparam", "x")),
            "Invalid config parameter");
  EXPECT_EQ(Kz({"children", C}), children);

  // Node data comes back byte for byte, whatever it holds.
  const std::string odd("a\0b\xff\n", 5);
  ASSERT_EQ(qzk::SetConfigParam("hostaddress", odd), nullptr);
  EXPECT_EQ(*qzk::GetConfigParam("hostaddress"), odd);

  // Without the Reset the read could still use the open connection and would never look at the
  // changed ZK_URI.
  qzk::Reset();
  platform::SetEnv("ZK_URI", "");
  auto none = qzk::GetConfigParam("dbuser");
  ASSERT_FALSE(none);
  EXPECT_EQ(platform::ErrorText(none.error()), "ErrConfigReadFailed: Invalid ZK details");
}

TEST_F(Store, MediaListsStayAlignedUnderConcurrentAppends) {
  // Both lists are cleared first, since the exact comparisons and the counts below allow for no
  // entries from elsewhere.
  Kz({"set", C + "/mediavolume/mediavolpath", ""});
  Kz({"set", C + "/mediavolume/servername", ""});
  ASSERT_EQ(qzk::SetMediaVolume("/mnt/p1", "s1"), nullptr);
  ASSERT_EQ(qzk::SetMediaVolume("/mnt/p2", "s2"), nullptr);
  ASSERT_EQ(qzk::SetMediaVolume("/mnt/p2", "s2"), nullptr);
  // Each append puts a comma before its entry, so the list starts with one, and the repeated
  // /mnt/p2 is kept as a second entry.
  EXPECT_EQ(Kz({"get", C + "/mediavolume/mediavolpath"})["data"], ",/mnt/p1,/mnt/p2,/mnt/p2");
  EXPECT_EQ(Kz({"get", C + "/mediavolume/servername"})["data"], ",s1,s2,s2");

  constexpr int kEach = 15;
  std::atomic<int> failures{0};
  // Two threads run this at once on the same pair of nodes. Thread 'a' adds "/pa0" with "sa0" up
  // to "/pa14" with "sa14", and thread 'b' likewise, so a pair can be recognised by its suffix.
  auto appender = [&](char who) {
    for (int i = 0; i < kEach; ++i) {
      std::string n = std::string(1, who) + std::to_string(i);
      if (qzk::SetMediaVolume("/p" + n, "s" + n)) failures++;
    }
  };
  std::thread a(appender, 'a'), b(appender, 'b');
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  auto lists = qzk::GetMediaVolume();
  ASSERT_TRUE(lists);
  // Returns the text after each comma: ",s1,s2" gives "s1" and "s2". Text before the first comma
  // would be dropped, which fits lists that begin with one.
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = s.find(',', at)) != std::string::npos) {
      size_t next = s.find(',', at + 1);
      out.push_back(s.substr(at + 1, next == std::string::npos ? next : next - at - 1));
      at = at + 1;
    }
    return out;
  };
  auto paths = split(lists->paths), servers = split(lists->servers);
  // Three entries from above and 15 from each thread make 33; a smaller number would mean that one
  // append had overwritten another.
  ASSERT_EQ(paths.size(), 3u + 2 * kEach);
  ASSERT_EQ(servers.size(), paths.size());
  // Entry i of one list belongs to entry i of the other: "/pa3" goes with "sa3".
  for (size_t i = 3; i < paths.size(); ++i) {
    // Compares "a3" from "/pa3" with "a3" from "sa3". The order in which the threads' entries land
    // is open, so only the pairing is checked, and the first three entries are skipped because
    // their paths have another form.
    EXPECT_EQ(paths[i].substr(2), servers[i].substr(1)) << i;
  }
}

// The dial function against the server: what each fault of the TLS set-up gives.
TEST_F(Store, DialTable) {
  const std::string port = std::to_string(TheEnv().port);
  const std::string certs = "/etc/opt/velmor/qel/certs";
  std::string other_ca = TheEnv().tmp + "/otherpki";
  // The second PKI is made only once, so repeating the test in one run reuses it.
  if (!std::filesystem::exists(other_ca)) {
    zktest::Sh("bash " + zktest::Quote(TheEnv().source + "/tests/fixtures/pki.sh") + " " +
               zktest::Quote(other_ca));
  }
  struct Case {
    std::string name;
    // Changes the host tree for this case, and runs after the tree has been reset.
    std::function<void()> arrange;
    std::string address;
    std::string want;  // "" = connects; else a part of the error text
  };
  const std::vector<Case> cases = {
      {"ip address peer", [] {}, "127.0.0.1:" + port, ""},
      {"dns name peer", [] {}, "localhost:" + port, ""},
      {"wrong ca",
       [&] {
         zktest::PutHostFile(certs + "/rootCAs/SSCert.pem",
                             qeltest::ReadFile(other_ca + "/ca.crt"));
       },
       "127.0.0.1:" + port, "certificate"},
      // Resolves to 127.0.0.1 but is not a name the certificate carries.
      {"host name mismatch", [] {}, "127.1:" + port, "hostname mismatch"},
      {"tls 1.3 minimum against a tls 1.2 server",
       [] { zktest::PutHostFile("/etc/opt/velmor/qel/tls.config", "min_version=TLS13\n"); },
       "127.0.0.1:" + port, "protocol version"},
      {"missing key file", [&] { zktest::RemoveHostFile(certs + "/serverkey.pem"); },
       "127.0.0.1:" + port, "open certs/serverkey.pem: no such file or directory"},
      {"no port", [] {}, "127.0.0.1", "missing port in address"},
      {"bad brackets", [] {}, "[::1:" + port, "missing ']'"},
      {"too many colons", [] {}, "::1:" + port, "too many colons"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the change of the case before, so that a removed key or a foreign CA does not cause
    // the next failure.
    zktest::ResetHostTree();
    c.arrange();
    // Dialling directly gives the precise cause; through InitQZK a failed connection gives only
    // "zk: could not connect to a server".
    auto s = qzk::DialStore("tcp", c.address, 5s);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << platform::ErrorText(s.error());
    } else {
      ASSERT_FALSE(s);
      EXPECT_NE(platform::ErrorText(s.error()).find(c.want), std::string::npos)
          << platform::ErrorText(s.error());
    }
  }
}

TEST_F(Store, AddressListsAndWorkingDirectoryCertificates) {
  // A stray comma before or after the address must not keep the store from connecting.
  for (std::string uri : {"," + TheEnv().uri(), TheEnv().uri() + ","}) {
    SCOPED_TRACE(uri);
    // Drops the open connection, so that InitQZK has to connect with this list.
    qzk::Reset();
    platform::SetEnv("ZK_URI", uri);
    EXPECT_EQ(qzk::InitQZK(), nullptr);
  }
  // certs/ in the working directory comes first: a wrong CA there fails the connection although
  // the host's CA is right.
  qzk::Reset();
  platform::SetEnv("ZK_URI", TheEnv().uri());
  auto cwd = std::filesystem::current_path();
  std::string wd = TheEnv().tmp + "/wd";
  std::filesystem::create_directories(wd + "/certs/rootCAs");
  zktest::Sh("bash " + zktest::Quote(TheEnv().source + "/tests/fixtures/pki.sh") + " " +
             zktest::Quote(wd + "/pki"));
  // Only the CA is placed here, and it comes from a new PKI that did not sign the server's
  // certificate. Overwriting lets the test be repeated in the same scratch tree.
  std::filesystem::copy_file(wd + "/pki/ca.crt", wd + "/certs/rootCAs/SSCert.pem",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::current_path(wd);
  platform::Err err = qzk::InitQZK();
  // The working directory belongs to the whole process, so it is restored before anything is
  // checked.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(platform::ErrorText(err), "zk: could not connect to a server");
  // The same call succeeds from the old directory, which pins the failure on the CA in the working
  // directory.
  EXPECT_EQ(qzk::InitQZK(), nullptr);
}

TEST_F(Store, UnreachableEnsembleGivesUpAfterThreeAttempts) {
  qzk::Reset();
  // A port nothing listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port makes bind pick a free one, which getsockname then reports; closing the socket
  // leaves that port with no listener.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  platform::SetEnv("ZK_URI", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  std::vector<std::chrono::milliseconds> pauses;
  // Records each pause instead of sleeping. The hook refers to the local vector, so it has to be
  // replaced before the test returns.
  qzk::SetConnectHooks({.pause = [&](std::chrono::milliseconds d) { pauses.push_back(d); }});
  EXPECT_EQ(platform::ErrorText(qzk::InitQZK()), "zk: could not connect to a server");
  // Three elements of three seconds each: the wait also follows the last failed attempt.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, 3s));

  // The same at real timing: three pauses of three seconds.
  qzk::SetConnectHooks({});
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(qzk::InitQZK(), nullptr);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 9s);
  // Nine seconds are the pauses alone; the rest is room for the failed connection attempts on a
  // slow machine.
  EXPECT_LT(took, 20s);
  // Takes the real pause out again, so the last check does not spend another nine seconds.
  qzk::SetConnectHooks({.pause = [](std::chrono::milliseconds) {}});
  EXPECT_FALSE(qzk::Connection());
}

TEST_F(Store, FollowerTracksTheLevelNode) {
  Kz({"set", C + "/loglevel", "error"});
  int null_fd = ::open("/dev/null", O_WRONLY);
  qlog::LogConfig config;
  config.Out = null_fd;
  // Gives the logger the store's function as the source of its level; the check right after
  // QlogInit shows that the first value is in place when it returns.
  config.level_source = qzk::GetLogLevelW;
  qlog::QlogInit(config);
  EXPECT_EQ(qlog::CurrentLevel(), qlog::Level::kError);

  Kz({"set", C + "/loglevel", "info"});
  // The change reaches the logger from another thread, so the test waits for it instead of
  // checking at once.
  EXPECT_TRUE(WaitFor([] { return qlog::CurrentLevel() == qlog::Level::kInfo; }));

  // After Reset the follower re-reads through a new connection and goes on following.
  qzk::Reset();
  EXPECT_TRUE(WaitFor([] { return qzk::Connection().has_value(); }));
  Kz({"set", C + "/loglevel", "warning"});
  EXPECT_TRUE(WaitFor([] { return qlog::CurrentLevel() == qlog::Level::kWarning; }));

  // Deleting the node ends the follower: a node created again is not followed.
  Kz({"delete", C + "/loglevel"});
  // Leaves time for the deletion to be noticed before the node exists again; otherwise the
  // follower might see only the new node.
  std::this_thread::sleep_for(500ms);
  Kz({"create", C + "/loglevel", "debug"});
  // Nothing is supposed to happen here, so there is no condition to wait for: the pause gives a
  // follower that is still running time to pick up "debug".
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(qlog::CurrentLevel(), qlog::Level::kWarning);
  Kz({"set", C + "/loglevel", "error"});
  ::close(null_fd);
}

TEST_F(Store, SessionSurvivesServerRestart) {
  ASSERT_EQ(qzk::SetConfigParam("osuri", "before-restart"), nullptr);
  auto sh = qzk::Connection();
  ASSERT_TRUE(sh);
  // The session id and the connection count belong to the concrete client, not to the interface
  // that the store hands out.
  auto zc = std::dynamic_pointer_cast<qzk::ZkConn>(sh->conn);
  ASSERT_TRUE(zc);
  const int64_t session = zc->SessionId();
  // Saved because Start sets the port in the environment to 0 before launching. The server must
  // return on this port, since ZK_URI and the client still name it.
  const int port = TheEnv().port;
  zktest::StopServer();
  zktest::StartServer(port);
  auto got = qzk::GetConfigParam("osuri");
  // Reads may fail while the client is reconnecting, so up to 20 more are tried.
  for (int i = 0; i < 20 && !got; ++i) got = qzk::GetConfigParam("osuri");
  ASSERT_TRUE(got) << platform::ErrorText(got.error());
  EXPECT_EQ(*got, "before-restart");
  // One connection before the restart and at least one after it; further drops on the way are
  // allowed.
  EXPECT_GE(zc->Connections(), 2);
  // The same id shows that the old session was resumed and not replaced by a new one.
  EXPECT_EQ(zc->SessionId(), session);
}

TEST_F(Store, ExpiredSessionIsReplacedAndReauthenticated) {
  auto sh = qzk::Connection();
  ASSERT_TRUE(sh);
  auto zc = std::dynamic_pointer_cast<qzk::ZkConn>(sh->conn);
  const int64_t old_session = zc->SessionId();
  // Leaves a watch in the old session, through which the test learns that the session has expired.
  auto watched = sh->conn->GetW(C + "/loglevel");
  ASSERT_TRUE(watched);

  // Closing the session from a second connection expires it for the first.
  qzk::ClientOptions o;
  o.dial = qzk::DialStore;
  // The id together with its password lets a second client join the existing session instead of
  // opening its own.
  o.session_id = old_session;
  o.session_password = zc->SessionPassword();
  auto thief = qzk::ZkConn::Connect({TheEnv().uri()}, o);
  ASSERT_TRUE(thief);
  // Without this check, Close might end some other session, and the wait below would simply run
  // out.
  ASSERT_EQ((*thief)->SessionId(), old_session);
  (*thief)->Close();

  auto event = watched->watch->WaitFor(20s);
  ASSERT_TRUE(event);
  // The watch ends with an error and not with a node change, so whoever waits on it knows to read
  // the node and watch again.
  EXPECT_EQ(event->err, qzk::ErrSessionExpired);
  // The zero check keeps a cleared id from passing as the new session.
  EXPECT_TRUE(WaitFor([&] { return zc->SessionId() != old_session && zc->SessionId() != 0; }));
  // The nodes grant access to the digest identity only, so this read proves the new session
  // authenticated again.
  ASSERT_EQ(qzk::SetConfigParam("osuri", "after-expiry"), nullptr);
  EXPECT_EQ(*qzk::GetConfigParam("osuri"), "after-expiry");
}

}  // namespace

// The tag names the scratch directory, /tmp/qel-zk- followed by six random characters.
int main(int argc, char** argv) { return zktest::RunTestsWithServer(argc, argv, "zk"); }
