#include "shared/qzk/qzk.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "shared/platform/os/env.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/qzk/fake_conn.h"
#include "shared/vxterr/error.h"
#include "tests/fixtures/fake_store.h"
#include "tests/fixtures/scratch_root.h"

namespace {

using namespace std::chrono_literals;

const std::string C = "/kandorwell/qel/config";

std::string DigestFile() { return platform::HostPath(platform::kDigestConfigFile); }

void WriteDigest(const std::string& text) { qeltest::WriteFile(DigestFile(), text); }

// The connection logic over the in-memory store; the attempts it makes are seen, and can be
// made to fail, here.
class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    zk.on_connect = [this](const std::vector<std::string>& servers,
                           std::chrono::milliseconds timeout) -> platform::Err {
      seen_servers = servers;
      seen_timeout = timeout;
      if (fail_connects > 0) {
        fail_connects--;
        return platform::NewError("dial failure " + std::to_string(connects));
      }
      return nullptr;
    };
  }
  std::string Data(const std::string& path) {
    auto n = store->Get(path);
    return n ? n->data : "<missing>";
  }

  qeltest::ScopedFakeStore zk{"zk1:2281,zk2:2281"};
  std::shared_ptr<qzk::FakeStore>& store = zk.store;
  std::shared_ptr<qzk::FakeConn>& last = zk.last;
  std::function<platform::Err(std::string_view, std::string_view)>& hook = zk.hook;
  int& connects = zk.connects;
  std::vector<std::chrono::milliseconds>& pauses = zk.pauses;
  int fail_connects = 0;
  std::vector<std::string> seen_servers;
  std::chrono::milliseconds seen_timeout{0};
};

// Every store operation, for the tables below.
const std::vector<std::pair<std::string, std::function<platform::Err()>>>& Operations() {
  static const std::vector<std::pair<std::string, std::function<platform::Err()>>> ops = {
      {"InitQZK", [] { return qzk::InitQZK(); }},
      {"GetConfigParam",
       [] {
         auto r = qzk::GetConfigParam("dbuser");
         return r ? nullptr : r.error();
       }},
      {"GetConfigParam unknown name",
       [] {
         auto r = qzk::GetConfigParam("nosuch");
         return r ? nullptr : r.error();
       }},
      {"SetConfigParam", [] { return qzk::SetConfigParam("dbuser", "u"); }},
      {"SetMediaVolume", [] { return qzk::SetMediaVolume("/p", "s"); }},
      {"GetMediaVolume",
       [] {
         auto r = qzk::GetMediaVolume();
         return r ? nullptr : r.error();
       }},
      {"GetLogLevelW",
       [] {
         auto r = qzk::GetLogLevelW();
         return r ? nullptr : r.error();
       }},
  };
  return ops;
}

TEST_F(Package, WithoutAddressEveryOperationFailsAndNothingIsDialled) {
  EXPECT_EQ(platform::SetEnv("ZK_URI", ""), nullptr);
  for (const auto& [name, op] : Operations()) {
    SCOPED_TRACE(name);
    platform::Err err = op();
    ASSERT_NE(err, nullptr);
    const vxterr::Error* coded = vxterr::AsError(err);
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->Code(), vxterr::ErrorCodeT("ErrConfigReadFailed"));
    EXPECT_EQ(coded->Message(), "Invalid ZK details");
  }
  EXPECT_EQ(connects, 0);
}

TEST_F(Package, MissingDigestPasswordFailsEveryOperationWithoutDialling) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"no file", ""},
      {"no password line", "user=qeluser\n"},
      {"empty password", "password=  \n"},
      {"commented out", "#password=Secret12\n"}};
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    if (name == "no file") {
      std::filesystem::remove(DigestFile());
    } else {
      WriteDigest(text);
    }
    for (const auto& [op_name, op] : Operations()) {
      SCOPED_TRACE(op_name);
      platform::Err err = op();
      const vxterr::Error* coded = vxterr::AsError(err);
      ASSERT_NE(coded, nullptr) << platform::ErrorText(err);
      EXPECT_EQ(coded->Code(), vxterr::ErrorCodeT("ErrConfigReadFailed"));
      EXPECT_NE(coded->Message().find("digest password is not set"), std::string::npos);
    }
  }
  EXPECT_EQ(connects, 0);
}

TEST_F(Package, DigestCredentialAuthenticatesAndNamesTheOnlyAclEntry) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"password=Secret12\n", "qeluser", "Secret12"},
      {" user= alice \r\n# comment\npassword=Pw345678\r\n", "alice", "Pw345678"},
  };
  for (const auto& [text, user, password] : cases) {
    SCOPED_TRACE(user);
    qzk::Reset();
    store = std::make_shared<qzk::FakeStore>();
    WriteDigest(text);
    ASSERT_EQ(qzk::InitQZK(), nullptr);
    EXPECT_EQ(last->Auths(), std::vector<std::string>{"digest:" + user + ":" + password});
    const auto acl = std::vector<qzk::ACL>{qzk::DigestACL(31, user, password)};
    for (const std::string& path : store->Paths()) EXPECT_EQ(store->Get(path)->acl, acl) << path;
    ASSERT_TRUE(qzk::GetConfigParam("rsa"));
    EXPECT_EQ(store->Get(C + "/rsa")->acl, acl);
  }
  // The digest id is user ":" Base64(SHA-1(user ":" password)).
  EXPECT_EQ(qzk::DigestACL(31, "user", "password").id, "user:tpUq/4Pn5A64fVZyQ0gOJ8ZWqkY=");
}

TEST_F(Package, ConnectsWithTheAddressListAndThreeAttempts) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> uris = {
      {"a:1,b:2", {"a:1", "b:2"}}, {"a:1,", {"a:1", ""}}, {",a:1", {"", "a:1"}}, {"a:1", {"a:1"}}};
  for (const auto& [uri, want] : uris) {
    qzk::Reset();
    EXPECT_EQ(platform::SetEnv("ZK_URI", uri), nullptr);
    ASSERT_EQ(qzk::InitQZK(), nullptr);
    EXPECT_EQ(seen_servers, want) << uri;
    EXPECT_EQ(seen_timeout, 1s);
  }

  qzk::Reset();
  connects = 0;
  fail_connects = 2;
  ASSERT_EQ(qzk::InitQZK(), nullptr);
  EXPECT_EQ(connects, 3);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(2, 3s));
  ASSERT_EQ(qzk::InitQZK(), nullptr);  // an open connection is kept
  EXPECT_EQ(connects, 3);

  qzk::Reset();
  connects = 0;
  pauses.clear();
  fail_connects = 6;
  EXPECT_EQ(platform::ErrorText(qzk::InitQZK()), "dial failure 3");
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, 3s));
  // No connection remains: the next operation starts over.
  EXPECT_EQ(platform::ErrorText(qzk::SetConfigParam("dbuser", "x")), "dial failure 6");
  EXPECT_EQ(connects, 6);
}

// Callers that arrive while an attempt sequence runs take its failure instead of queueing for a
// sequence each: with a dead address, N callers cost one sequence (three attempts, three pauses).
TEST_F(Package, CallersArrivedDuringAnAttemptSequenceShareItsFailure) {
  constexpr int kCallers = 8;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  zk.on_connect = [&](const std::vector<std::string>&, std::chrono::milliseconds) -> platform::Err {
    std::unique_lock lock(mu);
    // The first attempt waits until every caller has arrived (the others now wait for this
    // sequence), so the test does not depend on thread timing.
    cv.wait(lock, [&] { return arrived == kCallers; });
    return platform::NewError("dial failure " + std::to_string(connects));
  };
  std::vector<std::string> results(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      qzk::ConnectScope scope;
      {
        std::lock_guard lock(mu);
        arrived++;
      }
      cv.notify_all();
      auto got = i % 2 ? qzk::GetConfigParam("dbuser")
                       : platform::Result<std::string>(platform::Fail(qzk::InitQZK()));
      results[i] = platform::ErrorText(got.error());
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(connects, 3);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, 3s));
  EXPECT_EQ(results, std::vector<std::string>(kCallers, "dial failure 3"));

  // A caller arriving after the sequence ended runs one of its own.
  EXPECT_EQ(platform::ErrorText(qzk::InitQZK()), "dial failure 6");
}

// One operation's many calls dial at most one sequence per address list; outside a scope every
// call tries again, as before.
TEST_F(Package, ScopeStopsDiallingAfterItsFirstFailedSequence) {
  fail_connects = 1000;
  {
    qzk::ConnectScope scope;
    for (int i = 0; i < 17; ++i)
      EXPECT_EQ(platform::ErrorText(qzk::GetConfigParam("dbuser").error()), "dial failure 3");
    {
      qzk::ConnectScope nested;  // the outer scope's start counts
      EXPECT_EQ(platform::ErrorText(qzk::SetConfigParam("dbuser", "x")), "dial failure 3");
      EXPECT_EQ(platform::ErrorText(qzk::GetMediaVolume().error()), "dial failure 3");
    }
    EXPECT_EQ(connects, 3);
    // Another address list is dialled.
    EXPECT_EQ(platform::SetEnv("ZK_URI", "zk3:2281"), nullptr);
    EXPECT_EQ(platform::ErrorText(qzk::GetConfigParam("dbuser").error()), "dial failure 6");
    EXPECT_EQ(seen_servers, std::vector<std::string>{"zk3:2281"});
    EXPECT_EQ(platform::ErrorText(qzk::GetConfigParam("dburi").error()), "dial failure 6");
    // Back to the first list: its failure is still the one to share.
    EXPECT_EQ(platform::SetEnv("ZK_URI", "zk1:2281,zk2:2281"), nullptr);
    EXPECT_EQ(platform::ErrorText(qzk::GetConfigParam("dbuser").error()), "dial failure 3");
  }
  EXPECT_EQ(connects, 6);
  EXPECT_EQ(platform::ErrorText(qzk::GetConfigParam("dbuser").error()), "dial failure 9");
  EXPECT_EQ(platform::ErrorText(qzk::GetConfigParam("dbuser").error()), "dial failure 12");

  // Once the store answers: a successful sequence is nothing to share, so after Reset the next
  // call of the same scope connects again.
  fail_connects = 0;
  qzk::ConnectScope scope;
  ASSERT_TRUE(qzk::GetConfigParam("dbuser"));
  qzk::Reset();
  ASSERT_TRUE(qzk::GetConfigParam("dbuser"));
  EXPECT_EQ(connects, 14);
}

// A request's own connection: its addresses, its session, closed when it goes; the shared
// connection and "ZK_URI" untouched all along.
TEST_F(Package, RequestConnectionIsTheRequestsAlone) {
  ASSERT_EQ(qzk::SetConfigParam("dbuser", "shared"), nullptr);  // the shared connection opens
  std::shared_ptr<qzk::FakeConn> shared = last;
  EXPECT_EQ(qzk::SharedConnectionAddresses(), "zk1:2281,zk2:2281");
  std::shared_ptr<qzk::FakeConn> own;
  {
    qzk::RequestConnection request("req1:2281");
    ASSERT_EQ(qzk::SetConfigParam("dburi", "through the request's"), nullptr);
    own = last;
    EXPECT_NE(own, shared);
    EXPECT_EQ(seen_servers, std::vector<std::string>{"req1:2281"});
    ASSERT_TRUE(qzk::GetConfigParam("dburi"));
    EXPECT_EQ(connects, 2);  // one session for the request's calls
    EXPECT_FALSE(own->closed());
  }
  EXPECT_TRUE(own->closed());
  EXPECT_FALSE(shared->closed());
  EXPECT_EQ(platform::GetEnv("ZK_URI"), "zk1:2281,zk2:2281");
  EXPECT_EQ(qzk::SharedConnectionAddresses(), "zk1:2281,zk2:2281");
  ASSERT_TRUE(qzk::GetConfigParam("dbuser"));
  EXPECT_EQ(last, own);  // no session was opened for the shared connection's call
  EXPECT_EQ(connects, 2);

  // A failed sequence serves the rest of the request; an empty list dials nothing.
  fail_connects = 1000;
  {
    qzk::RequestConnection request("req2:2281");
    EXPECT_EQ(platform::ErrorText(qzk::SetConfigParam("dbuser", "x")), "dial failure 5");
    EXPECT_EQ(platform::ErrorText(qzk::GetConfigParam("dbuser").error()), "dial failure 5");
  }
  {
    qzk::RequestConnection request("");
    auto got = qzk::GetConfigParam("dbuser");
    ASSERT_FALSE(got);
    const vxterr::Error* coded = vxterr::AsError(got.error());
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->Message(), "Invalid ZK details");
  }
  EXPECT_EQ(connects, 5);
  qzk::Reset();
  EXPECT_EQ(qzk::SharedConnectionAddresses(), std::nullopt);
}

// A port the resolver would wrap or misread is refused, naming the address, before any dial; an
// address without a port, or one that cannot even be split, is left to the client.
TEST_F(Package, PortsOutOfRangeAreRefusedBeforeDialling) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"127.0.0.1:119315", "127.0.0.1:119315\": port \"119315\""},
      {"zk1:2281,zk2:65536", "zk2:65536\": port \"65536\""},
      {"zk1:0", "zk1:0\": port \"0\""},
      {"zk1:18446744073709551617", "port \"18446744073709551617\""},
      {"zk1:-1", "port \"-1\""},
      {"zk1:+2181", "port \"+2181\""},
      {"zk1: 2181", "port \" 2181\""},
      {"zk1:", "zk1:\": port \"\""},
      {"zk1:zk", "port \"zk\""},
      {"[::1]:99999", "[::1]:99999\": port \"99999\""},
  };
  for (const auto& [uri, names] : refused) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(platform::SetEnv("ZK_URI", uri), nullptr);
    platform::Err err = qzk::InitQZK();
    const auto* coded = dynamic_cast<const vxterr::ErrorT*>(err.get());
    ASSERT_NE(coded, nullptr) << platform::ErrorText(err);
    EXPECT_EQ(coded->Code(), vxterr::ErrorCodeT("ErrConfigReadFailed"));
    EXPECT_EQ(coded->Message(), "Invalid ZK details");
    EXPECT_NE(coded->CausesText().find(names), std::string::npos) << coded->CausesText();
    EXPECT_NE(coded->CausesText().find("not a number from 1 to 65535"), std::string::npos);
    EXPECT_FALSE(qzk::GetConfigParam("dbuser"));
  }
  EXPECT_EQ(connects, 0);
  for (const std::string uri : {"zk1:1", "zk1:65535,[::1]:2181", "zk1", "zk1:2181,", "a:b:c"}) {
    qzk::Reset();
    EXPECT_EQ(platform::SetEnv("ZK_URI", uri), nullptr);
    EXPECT_EQ(qzk::InitQZK(), nullptr) << uri;
  }
  EXPECT_EQ(connects, 5);
}

// A host that cannot be a name is not looked up (no query reaches the resolver); addresses and
// names are dialled.
TEST(DialStore, HostsThatCannotBeNamesAreNotLookedUp) {
  std::vector<std::string> hosts = {"server=127.0.0.1;port=1;dial timeout=65536",
                                    "zk..example",
                                    "-zk",
                                    "zk-",
                                    "zk-.example",
                                    "a b",
                                    "zk\x01",
                                    "zk\xc3\xa9"};
  // A label and a name longer than names may be, added apart: GCC 12 at -O2 takes a list that
  // builds them in place for a write past its end.
  hosts.push_back(std::string(64, 'a') + ".example");
  hosts.push_back(std::string(254, 'a'));
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    auto r = qzk::DialStore("tcp", host + ":2181", 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(platform::ErrorText(r.error()),
              "dial tcp " + host + ":2181: lookup " + host + ": no such host");
  }
  auto refused = qzk::DialStore("tcp", "127.0.0.1:1", 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(platform::ErrorText(refused.error()),
            "dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST_F(Package, BaseNodesCreatedInOrderAndExistingOnesLeftAlone) {
  std::vector<std::string> created;
  hook = [&](std::string_view op, std::string_view path) -> platform::Err {
    if (op == "create") created.emplace_back(path);
    return nullptr;
  };
  store->Put(C + "/loglevel", "info");  // parents missing: still only created when missing
  ASSERT_EQ(qzk::InitQZK(), nullptr);
  EXPECT_EQ(created, (std::vector<std::string>{"/kandorwell", "/kandorwell/qel", C, C + "/recovery",
                                               C + "/mediavolume", C + "/mediavolume/mediavolpath",
                                               C + "/mediavolume/servername"}));
  EXPECT_EQ(Data(C + "/loglevel"), "info");
  EXPECT_EQ(Data(C + "/recovery"), "");

  qzk::Reset();
  store = std::make_shared<qzk::FakeStore>();
  ASSERT_EQ(qzk::InitQZK(), nullptr);
  EXPECT_EQ(Data(C + "/loglevel"), "error");
}

TEST_F(Package, FailedBaseNodeStepClosesTheNewConnection) {
  hook = [](std::string_view op, std::string_view path) -> platform::Err {
    if (op == "create" && path == "/kandorwell/qel/config/recovery") return qzk::ErrNoAuth;
    return nullptr;
  };
  EXPECT_EQ(qzk::InitQZK(), qzk::ErrNoAuth);
  EXPECT_TRUE(last->closed());
  hook = nullptr;
  ASSERT_EQ(qzk::InitQZK(), nullptr);
  EXPECT_EQ(connects, 2);
  EXPECT_FALSE(last->closed());
}

TEST_F(Package, ParameterReadsAndWrites) {
  ASSERT_EQ(qzk::ParamTable().size(), 28u);
  auto got = qzk::GetConfigParam("DBSECURE");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "no");
  EXPECT_EQ(Data(C + "/dbsecure"), "no");
  ASSERT_TRUE(qzk::GetConfigParam("QELKEY"));
  EXPECT_EQ(Data(C + "/qelkey"), "");

  // Written before ever read: created with the default, then overwritten.
  ASSERT_EQ(qzk::SetConfigParam("ldaphost", "ldap.example"), nullptr);
  EXPECT_EQ(store->Get(C + "/ldaphost")->stat.version, 1);
  EXPECT_EQ(*qzk::GetConfigParam("LdapHost"), "ldap.example");

  const auto before = store->Paths();
  EXPECT_EQ(platform::ErrorText(qzk::GetConfigParam("ldap").error()), "Invalid config parameter");
  EXPECT_EQ(platform::ErrorText(qzk::SetConfigParam(" dbuser", "x")), "Invalid config parameter");
  EXPECT_EQ(vxterr::AsError(qzk::SetConfigParam("nosuch", "x")), nullptr);  // a plain error
  EXPECT_EQ(store->Paths(), before);

  // Client errors come back unchanged.
  last->InjectError([](std::string_view op, std::string_view) -> platform::Err {
    return op == "set" ? qzk::ErrBadVersion : nullptr;
  });
  EXPECT_EQ(qzk::SetConfigParam("dbuser", "x"), qzk::ErrBadVersion);
  last->InjectError([](std::string_view op, std::string_view) -> platform::Err {
    return op == "exists" ? qzk::ErrConnectionClosed : nullptr;
  });
  EXPECT_EQ(qzk::GetConfigParam("dbuser").error(), qzk::ErrConnectionClosed);
}

TEST_F(Package, MediaListsAppendTogetherOrNotAtAll) {
  ASSERT_EQ(qzk::SetMediaVolume("P1", "S1"), nullptr);
  EXPECT_EQ(Data(C + "/mediavolume/mediavolpath"), ",P1");
  EXPECT_EQ(Data(C + "/mediavolume/servername"), ",S1");
  ASSERT_EQ(qzk::SetMediaVolume("P2", "S2"), nullptr);
  ASSERT_EQ(qzk::SetMediaVolume("P2", "S2"), nullptr);
  auto lists = qzk::GetMediaVolume();
  ASSERT_TRUE(lists);
  EXPECT_EQ(lists->paths, ",P1,P2,P2");
  EXPECT_EQ(lists->servers, ",S1,S2,S2");

  // The server list moved on elsewhere: the write of both fails and neither list changes.
  last->InjectError([&](std::string_view op, std::string_view) -> platform::Err {
    if (op == "multi") store->Write(C + "/mediavolume/servername", ",S1,S2,S2,X");
    return nullptr;
  });
  EXPECT_EQ(qzk::SetMediaVolume("P3", "S3"), qzk::ErrBadVersion);
  EXPECT_EQ(Data(C + "/mediavolume/mediavolpath"), ",P1,P2,P2");

  // A list that cannot be read: nothing is written.
  const int multis = last->Calls("multi");
  last->InjectError([](std::string_view op, std::string_view path) -> platform::Err {
    return op == "get" && path.ends_with("servername") ? qzk::ErrNoAuth : nullptr;
  });
  EXPECT_EQ(qzk::SetMediaVolume("P4", "S4"), qzk::ErrNoAuth);
  EXPECT_EQ(last->Calls("multi"), multis);
}

using Follower = Package;

template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(10ms);
  return cond();
}

TEST_F(Follower, SendsTheNodeAfterEveryEventUntilAReadFails) {
  auto level = qzk::GetLogLevelW();
  ASSERT_TRUE(level) << platform::ErrorText(level.error());
  EXPECT_EQ(level->text, "error");
  ASSERT_TRUE(level->changes);

  store->Write(C + "/loglevel", " Info\n");
  EXPECT_EQ(level->changes->Receive(5s), " Info\n");  // exactly as stored

  // The end of the watch (an expired session) is followed by a re-read, also without a change.
  last->ExpireSession();
  EXPECT_EQ(level->changes->Receive(5s), " Info\n");

  // After Reset the re-read connects again and follows through the new connection.
  auto first = last;
  qzk::Reset();
  EXPECT_EQ(level->changes->Receive(5s), " Info\n");
  EXPECT_NE(last, first);
  store->Write(C + "/loglevel", "debug");
  EXPECT_EQ(level->changes->Receive(5s), "debug");

  // Deleting the node ends the follower.
  const int reads = last->Calls("getw");
  store->Delete(C + "/loglevel");
  ASSERT_TRUE(Eventually([&] { return last->Calls("getw") > reads; }));
  // The read is counted when it is made: the node must not come back before it has failed.
  EXPECT_EQ(level->changes->Receive(1s), std::nullopt);
  store->Put(C + "/loglevel", "warning");
  store->Write(C + "/loglevel", "trace");
  EXPECT_EQ(level->changes->Receive(300ms), std::nullopt);
}

TEST_F(Follower, StopsWhenNoConnectionCanBeMade) {
  auto level = qzk::GetLogLevelW();
  ASSERT_TRUE(level);
  EXPECT_EQ(platform::SetEnv("ZK_URI", ""), nullptr);
  qzk::Reset();
  EXPECT_EQ(level->changes->Receive(300ms), std::nullopt);
  EXPECT_EQ(platform::SetEnv("ZK_URI", "zk1:2281"), nullptr);
  ASSERT_EQ(qzk::InitQZK(), nullptr);
  store->Write(C + "/loglevel", "info");
  EXPECT_EQ(level->changes->Receive(300ms), std::nullopt);
}

TEST_F(Follower, UnreadableNodeGivesTheErrorAndNoChannel) {
  ASSERT_EQ(qzk::InitQZK(), nullptr);
  store->Delete(C + "/loglevel");
  auto level = qzk::GetLogLevelW();
  ASSERT_FALSE(level);
  EXPECT_EQ(level.error(), qzk::ErrNoNode);
}

}  // namespace
