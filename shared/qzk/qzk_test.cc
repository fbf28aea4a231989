#include "shared/qzk/qzk.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "shared/platform/env.h"
#include "shared/platform/hostpath.h"
#include "shared/qzk/fake_conn.h"
#include "shared/vxterr/error.h"
#include "tests/fixtures/fake_store.h"
#include "tests/fixtures/scratch_root.h"

namespace {

using namespace std::chrono_literals;

const std::string C = "/kandorwell/qel/config";

std::string DigestFile() { return platform::HostPath(qzk::kDigestConfigPath); }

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
  platform::SetEnv("ZK_URI", "");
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
    platform::SetEnv("ZK_URI", uri);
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
  store->Put(C + "/loglevel", "warning");
  store->Write(C + "/loglevel", "trace");
  EXPECT_EQ(level->changes->Receive(300ms), std::nullopt);
}

TEST_F(Follower, StopsWhenNoConnectionCanBeMade) {
  auto level = qzk::GetLogLevelW();
  ASSERT_TRUE(level);
  platform::SetEnv("ZK_URI", "");
  qzk::Reset();
  EXPECT_EQ(level->changes->Receive(300ms), std::nullopt);
  platform::SetEnv("ZK_URI", "zk1:2281");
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
