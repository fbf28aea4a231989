#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/manage/manage.h"
#include "shared/platform/text/error.h"
#include "shared/vfs/vfs.h"
#include "tests/cmdfiles/cmdfile_env.h"

namespace {

// Host paths without the environment's root: SetReply, Record and WriteHostFile take them in this
// form, while the library's messages show them below the root, which Path puts in front.
constexpr std::string_view kStorage = "/_admin/Manage_VRK/manage.cmd";
constexpr std::string_view kClusterConfig = "/admin/Velmor/Cluster/ClusterConfig.cmd";
constexpr std::string_view kClusterManage = "/admin/Velmor/Cluster/ClusterManage.cmd";
constexpr std::string_view kServerConf = "/etc/opt/velmor/Quillhaven/conf/yxt.conf";

class Environment : public ::testing::Environment {
 public:
  void SetUp() override { CmdFileEnv::Get().Start(); }
  void TearDown() override { CmdFileEnv::Get().Stop(); }
};
// The initializer runs before main, which is early enough for gtest to start the environment ahead
// of the first test. gtest takes ownership of the object, so nothing here deletes it, and the
// variable exists only to make the call happen.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

class CmdFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so Reset is not called on an environment that never started,
    // and gtest leaves out the test body.
    if (!env().ready()) GTEST_SKIP() << env().reason();
    env().Reset();
  }
  static CmdFileEnv& env() { return CmdFileEnv::Get(); }
  static std::string Path(std::string_view file) { return env().root() + std::string(file); }
  static std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search resumes one character after the last hit, not after its end, so overlapping
    // matches count too: "aa" is found twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++n;
    return n;
  }
  // What the stand-in records for one open and one write of `request` behind the header.
  static std::string OneWrite(const std::string& request) {
    // The size covers header and request together: a request of 29 bytes behind the 51-byte header
    // is recorded as "write 0 80". Sending the two parts in separate writes would leave two write
    // lines and fail the comparison.
    const std::string bytes = std::string(manage::kCommandHeader) + request;
    return "open O_RDWR\nwrite 0 " + std::to_string(bytes.size()) + "\n" + bytes + "\n";
  }
};

// A listing reply of the cluster service: resourceInfo elements of the given kind.
std::string Listing(const std::string& kind, const std::vector<std::string>& resources) {
  std::string out = "<hlmReply><" + kind + "><listClusterResources>";
  // Resources go in as they are, unescaped, so a caller can put markup such as CDATA or a nested
  // element inside a field.
  for (const std::string& r : resources) out += "<resourceInfo>" + r + "</resourceInfo>";
  // The result element is a sibling of the resources, so a reader of these replies also has to
  // pass over an element that is not a resource.
  out += "<result value=\"0\"><description>ok</description></result></listClusterResources></" +
         kind + "></hlmReply>";
  return out;
}

// The default type arrives as CDATA, so each listing that relies on it also requires the reader to
// treat CDATA as plain text when it looks for pools.
std::string ConfigResource(const std::string& name, const std::string& dn, const std::string& pool,
                           const std::string& type = "<![CDATA[pool]]>") {
  return "<name>" + name + "</name><resourceType>" + type + "</resourceType><ipAddress>10.0.0.9" +
         "</ipAddress><distinguishedName>" + dn + "</distinguishedName><poolName>" + pool +
         "</poolName>";
}

// Incarnation, revision and start time are fixed, so tests can spell out whole entries. The
// incarnation and the start time turn up in the parsed entry, the revision does not.
std::string ManageResource(const std::string& name, const std::string& state,
                           const std::string& location, const std::string& type = "pool") {
  return "<name>" + name + "</name><resourceType>" + type + "</resourceType><state>" + state +
         "</state><location>" + location + "</location><incarnation>3</incarnation>" +
         "<revision>1</revision><upSince>2026-12-01 10:00:00</upSince>";
}

TEST_F(CmdFileTest, EachRequestIsTheHeaderAndTheElementInOneWrite) {
  // The expected records are built from kCommandHeader itself and would follow a changed header
  // without complaint, so its length is pinned separately.
  ASSERT_EQ(manage::kCommandHeader.size(), 51u);
  struct Case {
    std::string_view file;
    std::string reply;
    std::function<void()> call;
    std::string request;
  };
  // The replies are bare reply elements, since only the request is compared. In the second case
  // the pool name contains markup: its angle brackets and ampersand must go out as entities, so
  // that the name stays text inside poolName and cannot close the element early.
  const Case cases[] = {
      {kStorage, "<vrkReply/>", [] { vfs::GetVolumeList("POOL1"); },
       "<vrkRequest><pool><getPoolInfo><poolName>POOL1</poolName><volumes/></getPoolInfo></pool>"
       "</vrkRequest>"},
      {kStorage, "<vrkReply/>", [] { vfs::GetVolumeList("a</poolName><x>&"); },
       "<vrkRequest><pool><getPoolInfo><poolName>a&lt;/poolName&gt;&lt;x&gt;&amp;</poolName>"
       "<volumes/></getPoolInfo></pool></vrkRequest>"},
      {kClusterConfig, "<hlmReply/>",
       [] { platform::IgnoreError(vfs::GetResourceList(), "only the request is checked"); },
       "<hlmRequest><clusterConfig><listClusterResources/></clusterConfig></hlmRequest>"},
      {kClusterManage, "<hlmReply/>",
       [] {
         platform::IgnoreError(vfs::GetResourcesToManageList(false), "only the request is checked");
       },
       "<hlmRequest><clusterManage><listClusterResources/></clusterManage></hlmRequest>"},
  };
  for (const Case& c : cases) {
    // Two cases use the storage file, and a record gathers the traffic of successive calls, so
    // each case has to start from an empty one.
    env().Reset();
    env().SetReply(c.file, c.reply);
    c.call();
    EXPECT_EQ(env().Record(c.file), OneWrite(c.request)) << c.request;
  }
}

TEST_F(CmdFileTest, ReplyLongerThanOneChunkIsReadWhole) {
  std::string inner = "<pool><getPoolInfo><volumeInfo>";
  std::vector<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    // Counting from 100000 keeps the names equally wide. Each element then takes 38 characters, 12
    // and 13 for the tags and 13 for the name, so a thousand of them give 38000, well above the
    // 24576 asserted below.
    names.push_back("VOLUME_" + std::to_string(100000 + i));
    inner += "<volumeName>" + names.back() + "</volumeName>";
  }
  inner += "</volumeInfo></getPoolInfo></pool>";
  ASSERT_GT(inner.size(), 6 * 4096u);
  env().SetReply(kStorage, "<vrkReply>" + inner + "</vrkReply>");

  platform::Result<std::string> reply = manage::DoVRKRequest("LISTVOL", "<x/>");
  ASSERT_TRUE(reply.has_value()) << platform::ErrorText(reply.error());
  EXPECT_EQ(*reply, inner);
  // The reply stays in place for a second open. Here it also passes through the parser, so a piece
  // lost or repeated between two reads would show as a damaged name, a wrong count or a wrong
  // order.
  EXPECT_EQ(vfs::GetVolumeList("POOL1"), names);
}

TEST_F(CmdFileTest, ReplyWithoutTheReplyElementFailsWithTheWholeReplyLogged) {
  // The reply is longer than 4096 bytes. The returned error names only the unexpected element,
  // while the log has to carry the reply to its last byte.
  const std::string big_error = "<error code='7'>" + std::string(5000, 'e') + "</error>";
  struct Case {
    bool storage;
    std::string reply, error, logged;
  };
  // An empty reply holds no element to name, so its error is a plain EOF. The last case gives the
  // cluster function a well-formed storage reply: which element is expected depends on the
  // function called, not on what arrives.
  const Case cases[] = {
      {true, "<error code='5'>busy</error>", "expected element type <vrkReply> but have <error>",
       "Error decoding vrk reply, err: expected element type <vrkReply> but have <error>, data: "
       "<error code='5'>busy</error>"},
      {true, big_error, "expected element type <vrkReply> but have <error>", "data: " + big_error},
      {true, "", "EOF", "Error decoding vrk reply, err: EOF, data: "},
      {false, "<vrkReply>x</vrkReply>", "expected element type <hlmReply> but have <vrkReply>",
       "Error decoding hlm reply, err: expected element type <hlmReply> but have <vrkReply>, "
       "data: <vrkReply>x</vrkReply>"},
  };
  for (const Case& c : cases) {
    env().Reset();
    env().SetReply(c.storage ? kStorage : kClusterConfig, c.reply);
    // DoVRKRequest finds its command file itself, while DoHLMRequest is told which one to use and
    // therefore needs the path with the environment's root.
    platform::Result<std::string> got =
        c.storage ? manage::DoVRKRequest("LISTVOL", "<x/>")
                  : manage::DoHLMRequest(Path(kClusterConfig), "LISTVOL", "<x/>");
    ASSERT_FALSE(got.has_value()) << c.reply;
    EXPECT_EQ(platform::ErrorText(got.error()), c.error);
    EXPECT_NE(env().Log().find(c.logged), std::string::npos) << env().Log();
  }
}

TEST_F(CmdFileTest, ShortWriteFails) {
  // A good reply is ready, so the failure can only come from the write that stops after 20 bytes.
  env().SetReply(kStorage, "<vrkReply/>");
  env().LimitWrites(kStorage, 20);
  platform::Result<std::string> got = manage::DoVRKRequest("LISTVOL", "<x/>");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(platform::ErrorText(got.error()), "ErrInternalError: Error writing request to file");
  // The 29 bytes are the element passed in, 4 characters, inside the vrkRequest tags of 12 and 13
  // characters. With the 51-byte header that makes 80 requested.
  const std::size_t requested = manage::kCommandHeader.size() + 29;
  EXPECT_NE(env().Log().find("Error writing request to file: " + Path(kStorage) +
                             ", written: 20, requested: " + std::to_string(requested)),
            std::string::npos)
      << env().Log();
}

TEST_F(CmdFileTest, RepliesAreReadLeniently) {
  // No end tags at all, an unknown entity and a bare "&".
  env().SetReply(kStorage,
                 "<vrkReply><pool><getPoolInfo><volumeInfo><volumeName>A & B</volumeName>"
                 "<volumeName>&unknown;&amp;</volumeName><volumeName>C");
  // The unknown entity is kept as written while the known one is decoded, so the second name ends
  // in a single ampersand. The end of the data closes whatever is still open, so the last name
  // counts although its end tag never came.
  EXPECT_EQ(vfs::GetVolumeList("POOL1"), (std::vector<std::string>{"A & B", "&unknown;&", "C"}));
}

TEST_F(CmdFileTest, PoolVolumeListDropsAndLogsEmptyNames) {
  // Kept apart from the reply element because the log quotes the reply's content without it.
  const std::string inner =
      "<pool><getPoolInfo><volumeInfo><volumeName></volumeName><volumeName>V1</volumeName>"
      "<volumeName>V2</volumeName></volumeInfo></getPoolInfo></pool>";
  env().SetReply(kStorage, "<vrkReply>" + inner + "</vrkReply>");
  EXPECT_EQ(vfs::GetVolumeList("POOL1"), (std::vector<std::string>{"V1", "V2"}));
  // One empty name gives one error line, and the two good names add none.
  EXPECT_EQ(Count(env().Log(), "level=error"), 1u) << env().Log();
  EXPECT_NE(env().Log().find("No volume name found, xml resp: " + inner), std::string::npos);
  EXPECT_NE(env().Log().find("The Volume list is [V1 V2]"), std::string::npos) << env().Log();

  // Failures give an empty list and leave the reason in the log.
  struct Case {
    std::string reply, logged;
  };
  const Case failures[] = {
      {"",
       "Failed to get volume list, error = open " + Path(kStorage) + ": no such file or directory"},
      {"<vrkReply><volumes/></vrkReply>",
       "Failed to get volume list, decoding error: expected element type <pool> but have "
       "<volumes>"},
  };
  for (const Case& c : failures) {
    env().Reset();
    // An empty string stands for a file that is not there, so the open fails. Setting it as the
    // reply would instead make a file that opens and ends at once, which is the EOF case.
    if (!c.reply.empty()) env().SetReply(kStorage, c.reply);
    EXPECT_TRUE(vfs::GetVolumeList("POOL1").empty());
    EXPECT_NE(env().Log().find(c.logged), std::string::npos) << env().Log();
  }
}

TEST_F(CmdFileTest, NoClusterManageFileMeansNoClusterAndNoRequest) {
  // The configuration listing is available and holds a pool, so the empty results below follow
  // from the missing management file alone.
  env().SetReply(kClusterConfig,
                 Listing("clusterConfig", {ConfigResource("R1", "cn=R1,o=a", "P1")}));
  platform::Result<std::vector<vfs::ResourceToManageEntry>> list =
      vfs::GetResourcesToManageList(true);
  ASSERT_TRUE(list.has_value()) << platform::ErrorText(list.error());
  EXPECT_TRUE(list->empty());
  std::vector<vfs::ResourceData> out;
  // A server outside a cluster is a success with nothing to register, not an error, hence 0 and an
  // untouched list.
  EXPECT_EQ(vfs::GetResourcesToRegister(out, true), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(env().Record(kClusterManage), "");
  // This file does exist here, so its empty record shows that it was never opened.
  EXPECT_EQ(env().Record(kClusterConfig), "");
  EXPECT_NE(env().Log().find(Path(kClusterManage) +
                             " not found, server doesn't appear to be a cluster environment"),
            std::string::npos)
      << env().Log();
}

TEST_F(CmdFileTest, ManagedResourcesArePoolsAndRunningOnlyMeansExactlyRunning) {
  // Type and state are compared exactly. R2 is a pool but its lower-case state does not count as
  // running, R4 is not a pool, and R5 fails on the capital letter. R3 has its type inside a nested
  // element and still counts, since the text is gathered from within.
  env().SetReply(kClusterManage,
                 Listing("clusterManage", {ManageResource("R1", "Running", "SRV1"),
                                           ManageResource("R2", "running", "SRV1"),
                                           ManageResource("R3", "Offline", "SRV2", "<b>pool</b>"),
                                           ManageResource("R4", "Running", "SRV1", "ipAddress"),
                                           ManageResource("R5", "Running", "SRV1", "Pool")}));
  auto names = [](const std::vector<vfs::ResourceToManageEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.Name);
    return out;
  };
  platform::Result<std::vector<vfs::ResourceToManageEntry>> running =
      vfs::GetResourcesToManageList(true);
  ASSERT_TRUE(running.has_value()) << platform::ErrorText(running.error());
  ASSERT_EQ(names(*running), (std::vector<std::string>{"R1"}));
  EXPECT_EQ(running->front(),
            (vfs::ResourceToManageEntry{"R1", "Running", "SRV1", "3", "2026-12-01 10:00:00"}));
  platform::Result<std::vector<vfs::ResourceToManageEntry>> all =
      vfs::GetResourcesToManageList(false);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(names(*all), (std::vector<std::string>{"R1", "R2", "R3"}));

  // A new reply replaces the earlier one without a reset. It is a valid cluster reply of the other
  // kind, so it passes the outer element and fails on the next level.
  env().SetReply(kClusterManage, "<hlmReply><clusterConfig/></hlmReply>");
  platform::Result<std::vector<vfs::ResourceToManageEntry>> wrong =
      vfs::GetResourcesToManageList(false);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(platform::ErrorText(wrong.error()),
            "expected element type <clusterManage> but have <clusterConfig>");
  EXPECT_NE(env().Log().find("Error in get resource list, error decoding xml response: expected"),
            std::string::npos);
}

TEST_F(CmdFileTest, ResourceListAndNamesFromTheClusterConfiguration) {
  // Name and cn differ in both pools, which shows what each lookup goes by:
  // GetPoolNameFromResourceName matches the cn, so "R3CN" gives P3 and "R3" nothing, while
  // GetUniqueNameFromResourceName matches the name.
  env().SetReply(kClusterConfig,
                 Listing("clusterConfig", {ConfigResource("R1", "cn=R1CN,o=acme", "P1"),
                                           ConfigResource("IP1", "cn=IP1,o=acme", "", "ipAddress"),
                                           ConfigResource("R3", "cn=R3CN,o=acme", "P3")}));
  platform::Result<std::vector<vfs::ResourceEntry>> list = vfs::GetResourceList();
  ASSERT_TRUE(list.has_value()) << platform::ErrorText(list.error());
  EXPECT_EQ(*list, (std::vector<vfs::ResourceEntry>{{"R1", "cn=R1CN,o=acme", "P1"},
                                                    {"R3", "cn=R3CN,o=acme", "P3"}}));
  EXPECT_EQ(vfs::GetPoolNameFromResourceName("R3CN"), "P3");
  EXPECT_EQ(vfs::GetPoolNameFromResourceName("R3"), "");
  platform::Result<vfs::UniqueName> unique = vfs::GetUniqueNameFromResourceName("R1");
  ASSERT_TRUE(unique.has_value());
  EXPECT_EQ(unique->cn, "R1CN");
  EXPECT_EQ(unique->dn, "cn=R1CN,o=acme");
  // IP1 is in the reply but is not a pool, so the lookup reports it as not found.
  platform::Result<vfs::UniqueName> none = vfs::GetUniqueNameFromResourceName("IP1");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(platform::ErrorText(none.error()), "Could not find resource in cluster");

  env().Reset();
  // A listing that cannot be read gives the same empty string as an unknown resource, so a caller
  // can tell the two apart only by the log.
  EXPECT_EQ(vfs::GetPoolNameFromResourceName("R3CN"), "");
  EXPECT_NE(env().Log().find("Error in get resource list, error processing hlm request: open " +
                             Path(kClusterConfig) + ": no such file or directory"),
            std::string::npos)
      << env().Log();
}

TEST_F(CmdFileTest, ResourcesToRegisterAreThoseNotRunningOrRunningHere) {
  // One pool for each situation on server SRV1: R1 runs here, R2 runs elsewhere, and R3 is offline
  // with another server as its last location.
  const std::string manage = Listing("clusterManage", {ManageResource("R1", "Running", "SRV1"),
                                                       ManageResource("R2", "Running", "SRV2"),
                                                       ManageResource("R3", "Offline", "SRV2")});
  const std::string config =
      Listing("clusterConfig", {ConfigResource("R1", "cn=R1CN,o=acme", "P1"),
                                ConfigResource("R2", "cn=R2CN,o=acme", "P2"),
                                ConfigResource("R3", "cn=R3CN,o=acme", "P3")});
  const vfs::ResourceData r1{"R1CN", "cn=R1CN,o=acme", "R1"};
  const vfs::ResourceData r3{"R3CN", "cn=R3CN,o=acme", "R3"};
  const vfs::ResourceData earlier{"E", "cn=E", "E"};
  struct Case {
    std::string server_conf;
    bool running_only;
    std::vector<vfs::ResourceData> out;
  };
  // R3 is kept wherever it was last, because it is not running, until running_only removes it.
  // With blanks around the server name no location matches, so R1 counts as running elsewhere and
  // is dropped too.
  const Case cases[] = {
      {"server-name=SRV1\n", false, {earlier, r1, r3}},
      {"server-name=SRV1\n", true, {earlier, r1}},
      {"server-name= SRV1 \n", false, {earlier, r3}},  // the blanks are part of the name
  };
  for (const Case& c : cases) {
    env().Reset();
    env().SetReply(kClusterManage, manage);
    env().SetReply(kClusterConfig, config);
    env().WriteHostFile(kServerConf, c.server_conf);
    // The list starts with an entry because results are appended, not assigned. That entry costs
    // no lookup, which is why the listing count below is one less than the size: three entries
    // mean two listings.
    std::vector<vfs::ResourceData> out{earlier};
    EXPECT_EQ(vfs::GetResourcesToRegister(out, c.running_only), 0);
    EXPECT_EQ(out, c.out) << c.server_conf;
    // One configuration listing per resource kept.
    EXPECT_EQ(Count(env().Record(kClusterConfig), "\nwrite 0 "), c.out.size() - 1);
  }
  // The log was reset for each case, so this is the output of the last one, with R1 missing.
  EXPECT_NE(env().Log().find("Resources to register = [{Cn:E Fdn:cn=E Name:E} {Cn:R3CN "
                             "Fdn:cn=R3CN,o=acme Name:R3}]"),
            std::string::npos)
      << env().Log();
  EXPECT_NE(env().Log().find("Resources to manage = [{Name:R1 State:Running Location:SRV1 "
                             "Incarnation:3 UpSince:2026-12-01 10:00:00} {Name:R2"),
            std::string::npos);
  // Of the two blanks before SRV1 one belongs to the message and one to the server name, as does
  // the blank after it.
  EXPECT_NE(env().Log().find("{Name:R3 State:Offline Location:SRV2 Incarnation:3 UpSince:"
                             "2026-12-01 10:00:00}] and server is  SRV1 "),
            std::string::npos);

  // A kept resource missing from the configuration ends it; what was appended stays.
  env().Reset();
  env().SetReply(kClusterManage, manage);
  env().SetReply(kClusterConfig,
                 Listing("clusterConfig", {ConfigResource("R1", "cn=R1CN,o=acme", "P1")}));
  env().WriteHostFile(kServerConf, "server-name=SRV1\n");
  std::vector<vfs::ResourceData> out;
  // R1 is found and appended, R2 runs on SRV2 and is never looked up, and R3 is kept but has no
  // configuration entry, which ends the call with -1.
  EXPECT_EQ(vfs::GetResourcesToRegister(out, false), -1);
  EXPECT_EQ(out, (std::vector<vfs::ResourceData>{r1}));
  EXPECT_NE(env().Log().find("Failed to get resource list, error = Could not find resource in "
                             "cluster"),
            std::string::npos);

  // A management listing that cannot be had is a failure.
  env().Reset();
  env().SetReply(kClusterManage, "<hlmReply><clusterManage>");
  // The management file exists, so this is not the no-cluster case that returns 0. The request
  // breaks off after 3 bytes and the call has to report -1.
  env().LimitWrites(kClusterManage, 3);
  EXPECT_EQ(vfs::GetResourcesToRegister(out, false), -1);
}

}  // namespace
