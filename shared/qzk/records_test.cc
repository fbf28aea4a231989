/*
 * Checks the agent and data-scale record functions against an in-memory store, by the exact error
 * text they return and the bytes they leave behind. A hook sees each store operation with its path
 * before it takes effect; it can fail the operation or change the store first, which is how a
 * broken store and a competing writer are played. The fixture owns the store and the hook, and
 * tests swap either one between calls.
 */
#include <gtest/gtest.h>

#include <functional>

#include "shared/platform/os/env.h"
#include "shared/qzk/agent.h"
#include "shared/qzk/datascale.h"
#include "shared/qzk/fake_conn.h"
#include "tests/fixtures/fake_store.h"
#include "tests/fixtures/scratch_root.h"

namespace {

// The hooks and the prepared nodes are addressed through these roots, so they must equal the roots
// the record functions use; otherwise a hook never matches and its case sees no failure.
const std::string A = "/kandorwell/qel/config/agentconfig";
const std::string D = "/kandorwell/qel/config/datascale";

// Agent and data-scale records over the in-memory store.
class Records : public ::testing::Test {
 protected:
  // Must stay the first member: the references below bind into it, and members are initialised in
  // declaration order.
  qeltest::ScopedFakeStore zk{"zk1:2281"};
  // A reference to the fixture's own pointer, so assigning to it replaces the store itself and not
  // a local copy.
  std::shared_ptr<qzk::FakeStore>& store = zk.store;
  std::function<platform::Err(std::string_view, std::string_view)>& hook = zk.hook;
  int& connects = zk.connects;
};

// A store failure of one operation on one path.
std::function<platform::Err(std::string_view, std::string_view)> FailAt(std::string op,
                                                                        std::string path) {
  // Captures by value because the parameters are gone once the hook runs. Both parts must match
  // exactly: failing "exists" on A lets "exists" on A + "/agtglobalinfo" through.
  return [op, path](std::string_view o, std::string_view p) -> platform::Err {
    return o == op && p == path ? platform::NewError("boom") : nullptr;
  };
}

// Each case breaks one store operation and compares the whole chain of messages, outermost step
// first and the store's own "boom" last. Rewording or dropping one wrapper therefore fails the
// cases that pass through it.
TEST_F(Records, ErrorChainsOfEachStep) {
  qzk::AgtScanInfo scan;
  qzk::DataserverInfo server{"s1", "ok", "g1", std::nullopt};
  // A null arrange means the case starts from an empty store. The run functions capture scan and
  // server by reference, so they may only be called within this test.
  struct Case {
    std::string name;
    std::function<void(qzk::FakeStore&)> arrange;
    std::string op, path;
    std::function<platform::Err()> run;
    std::string want;
  };
  // Drops the value of a result so that calls with different result types fit the one run
  // signature; success becomes a null error.
  auto err_of = [](auto result) { return result ? platform::Err() : result.error(); };
  // What arrange puts in place decides which operation is reached. "gateway write" needs g1 to
  // exist already, because a missing list would be written with "create" and the failing "set"
  // would never be called.
  const std::vector<Case> cases = {
      {"agent root test", nullptr, "exists", A, [&] { return err_of(qzk::GetAgtGlobalInfo()); },
       "ErrCreateFailed: Error while creating root agent config object, boom"},
      {"agent root create", nullptr, "create", A, [&] { return qzk::SetDefaultScanInfo(scan); },
       "ErrCreateFailed: Error while creating root agent config object, ErrConfigWriteFailed: "
       "Error while creating object " +
           A + ", boom"},
      {"record test", nullptr, "exists", A + "/agtglobalinfo",
       [&] { return err_of(qzk::GetAgtGlobalInfo()); },
       "ErrConfigReadFailed: Error while checking object agtglobalinfo, boom"},
      {"default read", [](auto& s) { s.Put(A + "/agtdefaultinfo", "{}"); }, "get",
       A + "/agtdefaultinfo", [&] { return err_of(qzk::GetDefaultAgtInfo()); },
       "ErrConfigReadFailed: error while getting agent default info, ErrConfigReadFailed: "
       "configuration not found, ErrConfigReadFailed: Error while reading object agtdefaultinfo, "
       "boom"},
      {"record write", [](auto& s) { s.Put(A + "/agtglobalinfo", "{}"); }, "set",
       A + "/agtglobalinfo", [&] { return qzk::SetAgtGlobalInfo({}); },
       "ErrConfigWriteFailed: Error while writing object agtglobalinfo, boom"},
      {"agent node create", nullptr, "create", A + "/agent1",
       [&] { return qzk::qzkSetScanConfig("agent1", scan); },
       "ErrConfigWriteFailed: Error while writing object agent1, ErrConfigWriteFailed: Error "
       "while creating object " +
           A + "/agent1, boom"},
      {"scan create", nullptr, "create", A + "/agent1/scnrconfig",
       [&] { return qzk::qzkSetScanConfig("agent1", scan); },
       "ErrConfigWriteFailed: Error while writing object agent1, ErrConfigWriteFailed: Error "
       "while creating object " +
           A + "/agent1/scnrconfig, boom"},
      {"datascale base", nullptr, "create", D + "/datagateways",
       [&] { return err_of(qzk::GetServerKeyConfig("u1")); },
       "ErrCreateFailed: Error while creating root datascale node, ErrConfigWriteFailed: Error "
       "while creating object " +
           D + "/datagateways, boom"},
      {"datascale base test", nullptr, "exists", D, [&] { return qzk::SetQelServerIp("h:1"); },
       "ErrCreateFailed: Error while creating root datascale node, boom"},
      {"key test", nullptr, "exists", D + "/serverkey/u1",
       [&] { return err_of(qzk::GetServerKeyConfig("u1")); },
       "ErrConfigWriteFailed: Error while checking object u1, boom"},
      {"key read", [](auto& s) { s.Put(D + "/serverkey/u1", "k"); }, "get", D + "/serverkey/u1",
       [&] { return err_of(qzk::GetServerKeyConfig("u1")); }, "boom"},
      {"server write", nullptr, "create", D + "/dataservers/s1",
       [&] { return qzk::SetDataScaleInfoByDataServer("s1", server); },
       "ErrConfigWriteFailed: Error while writing object s1, ErrConfigWriteFailed: Error while "
       "creating object " +
           D + "/dataservers/s1, boom"},
      {"gateway test", nullptr, "exists", D + "/datagateways/g1",
       [&] { return qzk::SetDataScaleInfoByGateway("g1", server); },
       "ErrConfigReadFailed: Configuration read failed, ErrConfigWriteFailed: Error while "
       "checking object g1, boom"},
      {"gateway read", [](auto& s) { s.Put(D + "/datagateways/g1", "[]"); }, "get",
       D + "/datagateways/g1", [&] { return qzk::SetDataScaleInfoByGateway("g1", server); },
       "ErrConfigReadFailed: Configuration read failed, boom"},
      {"gateway write", [](auto& s) { s.Put(D + "/datagateways/g1", "[]"); }, "set",
       D + "/datagateways/g1", [&] { return qzk::SetDataScaleInfoByGateway("g1", server); },
       "ErrConfigWriteFailed: Error setting data scale config g1, ErrConfigWriteFailed: Error "
       "while writing object g1, boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the connection state of the previous case before its store is replaced, so that
    // InitQZK starts afresh on the new one.
    qzk::Reset();
    store = std::make_shared<qzk::FakeStore>();
    // The previous case's failure must be gone before the setup below runs, or the setup could
    // trip over it.
    hook = nullptr;
    ASSERT_EQ(qzk::InitQZK(), nullptr);
    if (c.arrange) {
      // The root checks come before arrange, while no failure is armed, so the case fails at its
      // record and not at a root.
      ASSERT_EQ(qzk::qzkSanityCheck(), nullptr);
      ASSERT_EQ(qzk::qzkDatascaleInitCheck(), nullptr);
      c.arrange(*store);
    }
    // Armed last, so that only the call under test can meet the failure.
    hook = FailAt(c.op, c.path);
    EXPECT_EQ(platform::ErrorText(c.run()), c.want);
  }
}

TEST_F(Records, GatewayAppendNeverOverwritesAnotherWriter) {
  qzk::DataserverInfo s1{"s1", "", "", std::nullopt}, s2{"s2", "", "", std::nullopt};
  // Leaves the list holding ["s1"], so the next call takes the path that reads an existing list
  // and sets it.
  ASSERT_EQ(qzk::SetDataScaleInfoByGateway("g", s1), nullptr);
  // Another process appends between this process's read and its write.
  hook = [this](std::string_view op, std::string_view path) -> platform::Err {
    if (op == "set" && path == D + "/datagateways/g") {
      hook = nullptr;
      // Changes the node after its version was read, so the version sent with the waiting set is
      // out of date and the store refuses it.
      store->Write(D + "/datagateways/g", R"(["s1","other"])");
    }
    return nullptr;
  };
  EXPECT_EQ(platform::ErrorText(qzk::SetDataScaleInfoByGateway("g", s2)),
            "ErrConfigWriteFailed: Error setting data scale config g, ErrConfigWriteFailed: Error "
            "while writing object g, zk: version conflict");
  // s2 is missing from the list: a conflict is reported to the caller, neither merged nor tried
  // again.
  EXPECT_EQ(store->Get(D + "/datagateways/g")->data, R"(["s1","other"])");

  // A list another process created after this one found none is not replaced either.
  hook = [this](std::string_view op, std::string_view path) -> platform::Err {
    // For a missing node there is no version to compare; here the create itself is the guard, as
    // it fails once the node exists.
    if (op == "create" && path == D + "/datagateways/h") {
      hook = nullptr;
      store->Put(D + "/datagateways/h", R"(["other"])");
    }
    return nullptr;
  };
  EXPECT_NE(qzk::SetDataScaleInfoByGateway("h", s1), nullptr);
  EXPECT_EQ(store->Get(D + "/datagateways/h")->data, R"(["other"])");
}

// Runs of white space count as one separator and those at the ends add no empty entry, so the
// input gives a, b, c, d and e. The stray byte 0xff is not valid UTF-8 and is stored as the
// replacement character.
TEST_F(Records, FirstGatewayEntrySplitsAtUnicodeWhiteSpace) {
  qzk::DataserverInfo s{" a\tb\n c\u00a0d\u2003e\xff ", "", "", std::nullopt};
  ASSERT_EQ(qzk::SetDataScaleInfoByGateway("g", s), nullptr);
  EXPECT_EQ(store->Get(D + "/datagateways/g")->data, "[\"a\",\"b\",\"c\",\"d\",\"e\\ufffd\"]");
}

// Names become the last part of a path, so "a/b" or ".." would reach a different node than the one
// meant.
TEST_F(Records, NodeNamesFromRequestsNameOneNode) {
  const qzk::DataserverInfo s{"s1", "", "", std::nullopt};
  for (std::string name : {"", ".", "..", "a/b", "/", "../x", "a/"}) {
    SCOPED_TRACE(name);
    const std::string want =
        "ErrConfigWriteFailed: Error while writing object " + name + ", zk: invalid path";
    EXPECT_EQ(platform::ErrorText(qzk::SetDataScaleInfoByDataServer(name, s)), want);
    // The two calls differ on an empty name: the gateway call succeeds without writing anything,
    // while the data server call rejects it.
    EXPECT_EQ(platform::ErrorText(qzk::SetDataScaleInfoByGateway(name, s)),
              name.empty() ? "<nil>" : want);
  }
  // Bad names are turned down before a connection is even opened.
  EXPECT_EQ(connects, 0);
  EXPECT_TRUE(store->Paths().empty());
}

}  // namespace
