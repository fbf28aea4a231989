/*
 * Runs the record functions of qzk against a live ZooKeeper server and checks what they leave
 * there. Records go in through the qzk setters and come back through the Kz and Bytes helpers as
 * raw bytes, ACLs and versions, or the helpers plant nodes that the qzk getters must then decode.
 * The tests share one server tree, so node names are chosen per test, and the test of first use
 * needs the tree before other tests have written to it. Further tests cover damaged lists,
 * narrowed permissions, parallel writers, binary keys and refused names.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "shared/platform/json/json.h"
#include "shared/platform/os/env.h"
#include "shared/qzk/agent.h"
#include "shared/qzk/datascale.h"
#include "shared/qzk/qzk.h"
#include "tests/fixtures/hex.h"
#include "tests/fixtures/zookeeper_fixture.h"

namespace {

using qeltest::Hex;
using qeltest::Unhex;
using zktest::Bytes;
using zktest::Kz;
using zktest::TheEnv;

// Root of the agent records. The node names below it are agent names, next to fixed ones such as
// agtglobalinfo and scnrdefaultinfo.
const std::string A = "/kandorwell/qel/config/agentconfig";
const std::string D = "/kandorwell/qel/config/datascale";

// Stores a node through the helper and not through qzk, so a test can plant bytes or permissions
// that the setters would not produce. Data travels as hex, which keeps empty and binary values
// intact on the command line. The default of 31 grants all five ZooKeeper permission bits.
void Put(const std::string& path, std::string_view data, int perms = 31) {
  Kz({"put", std::to_string(perms), path, Hex(data)});
}

// The ACL as the dump command prints it: a list with one entry, which itself is a list of
// permissions, scheme and identity. The nested array calls keep both levels, and an extra entry on
// a node would fail the comparison.
nlohmann::json DigestAcl() {
  return nlohmann::json::array({nlohmann::json::array({31, "digest", Kz({"digest"})})});
}

using Records = zktest::StoreTest;

// Must run first, on the server's empty tree.
TEST_F(Records, FirstUseCreatesTheRootsWithTheDigestAcl) {
  // Guards the premise of the test: if the root already exists, creation on first use can no
  // longer be observed.
  ASSERT_EQ(Kz({"dump", A})[A]["missing"], true);
  // This read is the first use of the store, and it has to create the roots although it finds no
  // record. An absent record is a success with found false and a record of default values.
  auto global = qzk::GetAgtGlobalInfo();
  ASSERT_TRUE(global) << platform::ErrorText(global.error());
  EXPECT_FALSE(global->found);
  EXPECT_EQ(platform::JsonEncode(global->record), R"({"version":0,"fdn":"","useinsecure":""})");

  auto key = qzk::GetServerKeyConfig("8a0d3b5e-5b4f-4c55-9a3e-3f0b9e2f4d11");
  ASSERT_TRUE(key) << platform::ErrorText(key.error());
  EXPECT_FALSE(key->found);
  EXPECT_EQ(key->data, "");

  // Parents stand before their children, as ZooKeeper cannot create a node below one that does not
  // exist. The loop below relies on this order.
  const std::vector<std::string> roots = {A, D, D + "/dataservers", D + "/datagateways",
                                          D + "/serverkey"};
  std::vector<std::string> args{"dump"};
  args.insert(args.end(), roots.begin(), roots.end());
  auto dump = Kz(args);
  // A czxid is the id of the transaction that created a node and grows with each transaction, so
  // strictly rising values prove the order of creation. Starting at 0 makes the first root pass
  // with any real id.
  int64_t last_czxid = 0;
  for (const std::string& path : roots) {
    SCOPED_TRACE(path);
    EXPECT_EQ(dump[path]["hex"], "");
    EXPECT_EQ(dump[path]["acl"], DigestAcl());
    // Created in this order.
    EXPECT_GT(dump[path]["czxid"].get<int64_t>(), last_czxid);
    last_czxid = dump[path]["czxid"].get<int64_t>();
  }
  // The two reads above must not have left nodes behind for the records they did not find.
  EXPECT_EQ(Kz({"children", A}), nlohmann::json::array());
  EXPECT_EQ(Kz({"children", D + "/serverkey"}), nlohmann::json::array());
}

// Pins the stored JSON byte for byte: key order, key spelling with its mixed case, escapes and the
// form of unset values. Other programs may read these nodes, so a change in the encoder that still
// round-trips here would be caught all the same.
TEST_F(Records, StoredBytesOfEachRecord) {
  qzk::AgtSpecInfo agent;
  agent.Version = 2;
  agent.Fdn = "<a>&b";
  // An empty list and an unset one are stored differently: this field becomes [], while
  // DataServers, left unset, becomes null.
  agent.GatewayServers = std::vector<std::string>{};
  agent.AgentsIsEnabled = "yes";
  agent.AgtPort = "8000";
  agent.LogLvl = "Error";
  agent.Throttleenabled = "no";
  agent.Throttleduration = 60;
  agent.Throttlefilelimit = 60;
  agent.IsOfflineModeActive = "no";
  qzk::AgtScanInfo scan{1, "", "no", {"none", "", "", ""}};
  // The pair shows the same difference for agents: nullopt is stored as null, an empty vector as
  // [].
  qzk::DataserverInfo unset{"10.0.0.5:8443", "up", "", std::nullopt};
  qzk::DataserverInfo empty{"10.0.0.6:8443", "", "10.0.0.1:8443", std::vector<std::string>{}};

  ASSERT_EQ(qzk::SetAgtGlobalInfo({2, "", "no"}), nullptr);
  ASSERT_EQ(qzk::SetDefaultAgtInfo(agent), nullptr);
  // A default record still writes all of its keys, with 0, empty text or null as values.
  ASSERT_EQ(qzk::SetAgtInfobyName("zero", {}), nullptr);
  ASSERT_EQ(qzk::SetDefaultScanInfo(scan), nullptr);
  // The scan record goes into a child of the agent's node, so the record written to zero two lines
  // earlier must still be there afterwards.
  ASSERT_EQ(qzk::qzkSetScanConfig("zero", {}), nullptr);
  ASSERT_EQ(qzk::SetDataScaleInfoByDataServer(unset.ServerUri, unset), nullptr);
  ASSERT_EQ(qzk::SetDataScaleInfoByDataServer(empty.ServerUri, empty), nullptr);
  ASSERT_EQ(qzk::SetQelServerIp("10.9.9.9:8343"), nullptr);
  ASSERT_EQ(qzk::SetQelServerIp("10.1.2.3:8343"), nullptr);

  const std::vector<std::pair<std::string, std::string>> want = {
      {A + "/agtglobalinfo", R"({"version":2,"fdn":"","useinsecure":"no"})"},
      {A + "/agtdefaultinfo",
       R"({"version":2,"fdn":"\u003ca\u003e\u0026b","id":"","gatewayservers":[],)"
       R"("dataservers":null,"agentisenabled":"yes","agtport":"8000","rcagtport":"",)"
       R"("scanport":"","loglvl":"Error","throttleenabled":"no","throttleduration":60,)"
       R"("Throttlefilelimit":60,"IsOfflineModeActive":"no"})"},
      {A + "/zero", R"({"version":0,"fdn":"","id":"","gatewayservers":null,"dataservers":null,)"
                    R"("agentisenabled":"","agtport":"","rcagtport":"","scanport":"","loglvl":"",)"
                    R"("throttleenabled":"","throttleduration":0,"Throttlefilelimit":0,)"
                    R"("IsOfflineModeActive":""})"},
      {A + "/scnrdefaultinfo",
       R"({"version":1,"fdn":"","is_incremental":"no","schedule":{"type":"none",)"
       R"("startdate":"","starttime":"","duration":""}})"},
      {A + "/zero/scnrconfig",
       R"({"version":0,"fdn":"","is_incremental":"","schedule":{"type":"","startdate":"",)"
       R"("starttime":"","duration":""}})"},
      {D + "/dataservers/10.0.0.5:8443",
       R"({"server_uri":"10.0.0.5:8443","health":"up","gateway_uri":"","agents":null})"},
      {D + "/dataservers/10.0.0.6:8443",
       R"({"server_uri":"10.0.0.6:8443","health":"","gateway_uri":"10.0.0.1:8443","agents":[]})"},
      {D + "/qelserver", R"("10.1.2.3:8343")"},
  };
  for (const auto& [path, bytes] : want) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Bytes(path), bytes);
  }
  // ZooKeeper creates a node with version 0 and adds one for each write. Two calls of
  // SetQelServerIp therefore give version 1, which shows that the second one updated the node and
  // did not delete and create it again.
  auto qel = Kz({"dump", D + "/qelserver"})[D + "/qelserver"];
  EXPECT_EQ(qel["version"], 1);
  EXPECT_EQ(qel["acl"], DigestAcl());

  // A later write replaces the whole record and a reader sees it.
  agent.GatewayServers = {{"10.1.2.3:8343"}};
  agent.Fdn.clear();
  ASSERT_EQ(qzk::SetDefaultAgtInfo(agent), nullptr);
  auto back = qzk::GetDefaultAgtInfo();
  ASSERT_TRUE(back) << platform::ErrorText(back.error());
  EXPECT_TRUE(back->found);
  // Encoding the decoded record must give the stored bytes again, so nothing is lost or changed on
  // the way through the reader.
  EXPECT_EQ(platform::JsonEncode(back->record), Bytes(A + "/agtdefaultinfo"));
  EXPECT_EQ(back->record.GatewayServers, std::vector<std::string>{"10.1.2.3:8343"});
  EXPECT_FALSE(back->record.DataServers.has_value());
}

// Key names are matched without regard to case on reading, while writing uses one fixed spelling.
// Encoding the decoded record shows both: VERSION comes in and version goes out.
TEST_F(Records, ReadsMatchKeysInAnyCase) {
  // The key named unknown must be skipped without an error, and keys that are absent here, such as
  // gatewayservers, must keep their default values.
  Put(A + "/mixed",
      R"({"VERSION":3,"Fdn":"f","ID":"i","DataServers":["d1","d2"],"throttlefilelimit":7,)"
      R"("isofflinemodeactive":"yes","THROTTLEDURATION":9,"unknown":{"x":1}})");
  Put(A + "/agtglobalinfo", R"({"Version":5,"FDN":"x","UseInsecure":"yes"})");
  auto agent = qzk::GetAgtInfobyName("mixed");
  ASSERT_TRUE(agent) << platform::ErrorText(agent.error());
  EXPECT_TRUE(agent->found);
  EXPECT_EQ(platform::JsonEncode(agent->record),
            R"({"version":3,"fdn":"f","id":"i","gatewayservers":null,"dataservers":["d1","d2"],)"
            R"("agentisenabled":"","agtport":"","rcagtport":"","scanport":"","loglvl":"",)"
            R"("throttleenabled":"","throttleduration":9,"Throttlefilelimit":7,)"
            R"("IsOfflineModeActive":"yes"})");
  auto global = qzk::GetAgtGlobalInfo();
  ASSERT_TRUE(global) << platform::ErrorText(global.error());
  EXPECT_TRUE(global->found);
  EXPECT_EQ(platform::JsonEncode(global->record), R"({"version":5,"fdn":"x","useinsecure":"yes"})");

  // Unknown agents are not found, without an error.
  auto none = qzk::GetAgtInfobyName("nosuchagent");
  ASSERT_TRUE(none) << platform::ErrorText(none.error());
  EXPECT_FALSE(none->found);
  // The failed lookup must not create the agent's node either.
  EXPECT_EQ(Bytes(A + "/nosuchagent"), "<missing>");
}

// The schedule type is checked on decoding and not on writing. The setter accepts Daily with a
// capital letter and stores it, but reading the same bytes back fails.
TEST_F(Records, StoredScheduleTypesAsReadBack) {
  qzk::AgtScanInfo scan{1, "", "no", {"Daily", "2024-05-01", "01:00", "2h"}};
  ASSERT_EQ(qzk::SetDefaultScanInfo(scan), nullptr);
  const std::string node = A + "/scnrdefaultinfo";
  EXPECT_EQ(Bytes(node),
            R"({"version":1,"fdn":"","is_incremental":"no","schedule":{"type":"Daily",)"
            R"("startdate":"2024-05-01","starttime":"01:00","duration":"2h"}})");

  // The refused value follows this prefix. A null type is refused as an empty value, so its
  // expected text is the prefix alone, whereas an absent type is accepted.
  const std::string bad = "ErrInvalidScheduleFrequency: Invalid data for schedule type, data: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"Daily"})", bad + "Daily"},
      {R"({"type":"monthly"})", ""},
      {R"({"type":"none","startdate":"x"})", ""},
      {R"({"type":5})",
       "ErrInvalidScheduleFrequency: Error Unmarshalling(JSON) schedule frequency, json: cannot "
       "unmarshal number into Go value of type string"},
      {R"({"type":null})", bad},
      {R"({"startdate":"x"})", ""},
  };
  // Another writer stores each case; this process reads the bytes back and decodes them.
  std::vector<std::string> put{"put", "31"};
  // Starts at 1 because case 0 is read from the node that the setter wrote above; the others are
  // planted as sched1 to sched5. Schedule has a capital S here, which the decoder must accept too.
  for (size_t i = 1; i < cases.size(); ++i) {
    put.push_back(A + "/sched" + std::to_string(i));
    put.push_back(Hex(R"({"version":1,"Schedule":)" + cases[i].first + "}"));
  }
  Kz(put);
  auto sh = qzk::Connection();
  ASSERT_TRUE(sh);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    // The raw bytes are fetched and decoded here directly, so the expected texts are those of the
    // decoder alone, without the words a getter would put in front.
    auto got = sh->conn->Get(i == 0 ? node : A + "/sched" + std::to_string(i));
    ASSERT_TRUE(got);
    qzk::AgtScanInfo read;
    // ErrorText gives <nil> for a null error, so an empty expectation in the table stands for
    // success.
    EXPECT_EQ(platform::ErrorText(platform::JsonDecode(got->data, read)),
              cases[i].second.empty() ? "<nil>" : cases[i].second);
  }
}

// Writing a scan record for an unknown agent first creates the parent node with no data. That node
// exists but holds no agent record, so reading the agent is an error and not a plain "not found".
TEST_F(Records, ScanRecordCreatesItsEmptyAgentNode) {
  qzk::AgtScanInfo scan{1, "", "yes", {"weekly", "", "", ""}};
  ASSERT_EQ(qzk::qzkSetScanConfig("agent1", scan), nullptr);
  auto dump = Kz({"dump", A + "/agent1", A + "/agent1/scnrconfig"});
  EXPECT_EQ(dump[A + "/agent1"]["hex"], "");
  EXPECT_EQ(dump[A + "/agent1"]["acl"], DigestAcl());
  EXPECT_EQ(Unhex(dump[A + "/agent1/scnrconfig"]["hex"].get<std::string>()),
            platform::JsonEncode(scan));
  auto agent = qzk::GetAgtInfobyName("agent1");
  ASSERT_FALSE(agent);
  EXPECT_EQ(platform::ErrorText(agent.error()),
            "ErrConfigReadFailed: Error while unmarshaling object agent1, EOF");

  // An agent that has its record keeps it; a second scan write replaces the first.
  qzk::AgtSpecInfo rec;
  rec.Id = "agent2";
  ASSERT_EQ(qzk::SetAgtInfobyName("agent2", rec), nullptr);
  ASSERT_EQ(qzk::qzkSetScanConfig("agent2", scan), nullptr);
  scan.IncrementalScan = "no";
  ASSERT_EQ(qzk::qzkSetScanConfig("agent2", scan), nullptr);
  // The agent's own record must survive both scan writes: the parent is created only when it is
  // absent.
  EXPECT_EQ(Bytes(A + "/agent2"), platform::JsonEncode(rec));
  auto scan_node = Kz({"dump", A + "/agent2/scnrconfig"})[A + "/agent2/scnrconfig"];
  EXPECT_EQ(Unhex(scan_node["hex"].get<std::string>()), platform::JsonEncode(scan));
  EXPECT_EQ(scan_node["version"], 1);
}

// Nodes another client locked against this identity make each step fail in its own words.
TEST_F(Records, ErrorChainsFromTheServer) {
  // One permission bit is cleared in each value: read is 1, write 2 and create 4, giving 30, 29
  // and 27. Each lets the calls before the refused one pass, so the error comes from a known step.
  constexpr int kNoRead = 31 & ~1, kNoWrite = 31 & ~2, kNoCreate = 31 & ~4;
  // The permissions are given when a node is created, so a record left by an earlier test is
  // removed first.
  Kz({"rmr", A + "/agtdefaultinfo"});
  Put(A + "/agtdefaultinfo", "{}", kNoRead);
  auto agent = qzk::GetDefaultAgtInfo();
  ASSERT_FALSE(agent);
  EXPECT_EQ(platform::ErrorText(agent.error()),
            "ErrConfigReadFailed: error while getting agent default info, ErrConfigReadFailed: "
            "configuration not found, ErrConfigReadFailed: Error while reading object "
            "agtdefaultinfo, zk: not authenticated");
  // While it stays, this unreadable node would make further reads of the default agent record
  // fail.
  Kz({"rmr", A + "/agtdefaultinfo"});

  // ZooKeeper checks the create permission on the parent. The agent node is found, and the refusal
  // comes only when its scnrconfig child is created.
  Put(A + "/locked", "", kNoCreate);
  EXPECT_EQ(platform::ErrorText(qzk::qzkSetScanConfig("locked", {})),
            "ErrConfigWriteFailed: Error while writing object locked, ErrConfigWriteFailed: Error "
            "while creating object " +
                A + "/locked/scnrconfig, zk: not authenticated");

  const std::string uuid = "0f6e8d1c-3a2b-4c5d-8e9f-a0b1c2d3e4f5";
  Put(D + "/serverkey/" + uuid, "old", kNoWrite);
  EXPECT_EQ(platform::ErrorText(qzk::SetServerKeyConfig(uuid, "new")),
            "ErrConfigWriteFailed: Error while writing object " + uuid + ", zk: not authenticated");
  EXPECT_EQ(Bytes(D + "/serverkey/" + uuid), "old");

  // Registration reads the gateway's list before it writes, so without the read permission it
  // stops with a read error although the caller asked for a write.
  Put(D + "/datagateways/locked", "[]", kNoRead);
  EXPECT_EQ(platform::ErrorText(qzk::SetDataScaleInfoByGateway("locked", {"s1", "", "", {}})),
            "ErrConfigReadFailed: Configuration read failed, zk: not authenticated");
}

// A registration reads the gateway's list, appends the server and writes the list back. Repeated
// names are kept: s1, s2 and s1 again give three entries.
TEST_F(Records, GatewayListsGrow) {
  const std::string g = D + "/datagateways/10.0.0.1:8443";
  auto reg = [](const std::string& gateway, const std::string& server) {
    return qzk::SetDataScaleInfoByGateway(gateway, {server, "up", gateway, std::nullopt});
  };
  ASSERT_EQ(reg("10.0.0.1:8443", "s1"), nullptr);
  EXPECT_EQ(Bytes(g), R"(["s1"])");
  ASSERT_EQ(reg("10.0.0.1:8443", "s2"), nullptr);
  ASSERT_EQ(reg("10.0.0.1:8443", "s1"), nullptr);
  EXPECT_EQ(Bytes(g), R"(["s1","s2","s1"])");
  EXPECT_EQ(Kz({"dump", g})[g]["acl"], DigestAcl());

  // The first registration of a gateway splits the server name at spaces, later ones append it
  // whole. So "a b" starts the list as a and b, then "c d" and the empty name add one entry each.
  // For g3 the empty name comes first and yields no entry at all.
  ASSERT_EQ(reg("g2", "a b"), nullptr);
  ASSERT_EQ(reg("g2", "c d"), nullptr);
  ASSERT_EQ(reg("g2", ""), nullptr);
  EXPECT_EQ(Bytes(D + "/datagateways/g2"), R"(["a","b","c d",""])");
  ASSERT_EQ(reg("g3", ""), nullptr);
  EXPECT_EQ(Bytes(D + "/datagateways/g3"), "[]");

  // An empty gateway name writes nothing.
  auto before = Kz({"children", D + "/datagateways"});
  ASSERT_EQ(reg("", "s9"), nullptr);
  EXPECT_EQ(Kz({"children", D + "/datagateways"}), before);

  // A list that is not a JSON array of texts fails every later registration, unchanged.
  const std::vector<std::string> broken = {"not json", R"({"a":1})", "[1]", ""};
  // One put command and one dump command carry all the cases, with the paths in the same order in
  // both.
  std::vector<std::string> put{"put", "31"}, dump{"dump"};
  for (size_t i = 0; i < broken.size(); ++i) {
    put.push_back(D + "/datagateways/bad" + std::to_string(i));
    put.push_back(Hex(broken[i]));
    // The last two arguments pushed are the path and its data, so size minus 2 picks the path.
    dump.push_back(put[put.size() - 2]);
  }
  Kz(put);
  for (size_t i = 0; i < broken.size(); ++i) {
    SCOPED_TRACE(broken[i]);
    const std::string name = "bad" + std::to_string(i);
    // The second attempt must fail like the first, which shows that a failed registration does not
    // replace the damaged list with a new one.
    for (int twice = 0; twice < 2; ++twice) {
      std::string text = platform::ErrorText(reg(name, "s1"));
      EXPECT_TRUE(
          text.starts_with("ErrConfigReadFailed: Error while unmarshaling object " + name + ", "))
          << text;
    }
  }
  auto after = Kz(dump);
  for (size_t i = 0; i < broken.size(); ++i) {
    // Index 0 of dump holds the command word, hence the shift by one.
    EXPECT_EQ(Unhex(after[dump[i + 1]]["hex"].get<std::string>()), broken[i]);
  }
}

// Eight threads add five servers each to one gateway. As a registration is a read followed by a
// write, two writers that read the same list would lose an entry unless the losing write is
// detected and repeated.
TEST_F(Records, ConcurrentRegistrationsAllLand) {
  constexpr int kThreads = 8, kEach = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        const std::string server = "s" + std::to_string(t) + "-" + std::to_string(i);
        if (qzk::SetDataScaleInfoByGateway("busy", {server, "", "busy", std::nullopt})) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  std::vector<std::string> list;
  ASSERT_EQ(platform::JsonDecode(Bytes(D + "/datagateways/busy"), list), nullptr);
  EXPECT_EQ(list.size(), size_t{kThreads * kEach});
  // The list size of 40 shows that no entry was lost. The set, also 40, shows that no entry was
  // added twice in place of another.
  EXPECT_EQ(std::set<std::string>(list.begin(), list.end()).size(), size_t{kThreads * kEach});
}

TEST_F(Records, KeyCopiesKeepTheirBytes) {
  std::string key;
  // The factor 167 is odd, so the 256 results are all different and each byte value occurs once:
  // 13, 180, 91 and so on. This includes the zero byte, which would cut the key short if it were
  // handled as a C string.
  for (int i = 0; i < 256; ++i) key += static_cast<char>((i * 167 + 13) % 256);
  ASSERT_NE(key.find('\0'), std::string::npos);
  const std::string uuid = "3d5f7a9b-1c2e-4f60-8a1b-2c3d4e5f6a7b";
  ASSERT_EQ(qzk::SetServerKeyConfig(uuid, key), nullptr);
  auto node = Kz({"dump", D + "/serverkey/" + uuid})[D + "/serverkey/" + uuid];
  EXPECT_EQ(node["hex"], Hex(key));
  EXPECT_EQ(node["acl"], DigestAcl());
  auto got = qzk::GetServerKeyConfig(uuid);
  ASSERT_TRUE(got) << platform::ErrorText(got.error());
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->data, key);
  EXPECT_EQ(got->stat.version, 0);

  // A shorter value must replace the longer one completely, with no tail of the old key left.
  ASSERT_EQ(qzk::SetServerKeyConfig(uuid, key.substr(0, 7)), nullptr);
  EXPECT_EQ(Bytes(D + "/serverkey/" + uuid), key.substr(0, 7));
  // An empty key is a stored value: the node is found and has version 2 after three writes. An
  // unknown id also gives empty data, so found is what tells the two apart.
  ASSERT_EQ(qzk::SetServerKeyConfig(uuid, ""), nullptr);
  got = qzk::GetServerKeyConfig(uuid);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->data, "");
  EXPECT_EQ(got->stat.version, 2);

  auto unknown = qzk::GetServerKeyConfig("00000000-0000-4000-8000-000000000000");
  ASSERT_TRUE(unknown) << platform::ErrorText(unknown.error());
  EXPECT_FALSE(unknown->found);
  EXPECT_EQ(unknown->data, "");
}

TEST_F(Records, NamesOutsideTheirPlaceAreRefused) {
  // With this node in place, parent/child would be a valid path in ZooKeeper, so its refusal must
  // come from the check of the name and not from an absent parent.
  Put(D + "/dataservers/parent", "");
  const std::vector<std::string> watched = {"children", D, D + "/dataservers",
                                            D + "/dataservers/parent", D + "/datagateways"};
  const auto before = Kz(watched);
  // These names would leave the intended directory, point at it or go below a sibling. For
  // example, ../qelserver under dataservers would reach the node that holds the server address.
  for (std::string name : {"parent/child", "..", ".", "../qelserver", "/", "x/"}) {
    SCOPED_TRACE(name);
    const qzk::DataserverInfo rec{name, "", "", std::nullopt};
    const std::string want =
        "ErrConfigWriteFailed: Error while writing object " + name + ", zk: invalid path";
    EXPECT_EQ(platform::ErrorText(qzk::SetDataScaleInfoByDataServer(name, rec)), want);
    EXPECT_EQ(platform::ErrorText(qzk::SetDataScaleInfoByGateway(name, rec)), want);
  }
  // An empty data server name is an error, unlike the empty gateway name, which is accepted and
  // writes nothing.
  EXPECT_EQ(platform::ErrorText(qzk::SetDataScaleInfoByDataServer("", {})),
            "ErrConfigWriteFailed: Error while writing object , zk: invalid path");
  EXPECT_EQ(Kz(watched), before);
}

}  // namespace

int main(int argc, char** argv) { return zktest::RunTestsWithServer(argc, argv, "records"); }
