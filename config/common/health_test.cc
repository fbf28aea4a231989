#include "config/common/health.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shared/platform/json/json.h"
#include "shared/platform/os/env.h"
#include "shared/vxterr/error.h"
#include "tests/fixtures/standin.h"

namespace common {
namespace {

namespace fs = std::filesystem;

// The kit's stand-ins and the few real tools the pipelines and the stand-in use, and nothing
// else: the host's own docker and kubectl are never reached.
class Counts : public ::testing::Test {
 protected:
  // PATH is replaced, not extended, so a program missing from both directories cannot be found. A
  // pipeline that starts using another tool needs that tool in the list below.
  void SetUp() override {
    const std::string tools = kit_.dir() + "/tools";
    fs::create_directories(tools);
    for (const char* tool : {"bash", "grep", "wc", "cat", "mkdir", "rm", "rmdir", "sleep"})
      fs::create_symlink(fs::path("/usr/bin") / tool, fs::path(tools) / tool);
    EXPECT_EQ(platform::SetEnv("PATH", kit_.bin() + ":" + tools), nullptr);
    kit_.Install("kubectl");
    kit_.Install("docker");
  }
  // The test framework builds a new fixture object for each test, so the two tests do not share a
  // kit.
  standin::Kit kit_;
};

// Folds success and failure into one string, so a row needs a single expected value for both.
std::string Json(const platform::Result<InfraNodesStatus>& r) {
  return r ? platform::JsonEncode(*r) : "error: " + platform::ErrorText(r.error());
}

// Three lines name control-plane, which gives nodescount 3. The STATUS column does not decide
// readiness: node2 is NotReady here, yet the first row expects three ready nodes because its
// second reply says Ready=True for all.
const std::string kListing =
    "NAME    STATUS     ROLES                       AGE   VERSION\n"
    "node1   Ready      control-plane,etcd,master   9d    v1.27.4+k3s1\n"
    "node2   NotReady   control-plane,etcd,master   9d    v1.27.4+k3s1\n"
    "node3   Ready      control-plane,etcd,master   9d    v1.27.4+k3s1\n";
// One node is down here: Ready=Unknown on node2 lowers the count from 3 to 2, while the False
// values of the pressure conditions do not.
const std::string kAllConditions =
    "node1:MemoryPressure=False;DiskPressure=False;PIDPressure=False;Ready=True;"
    "node2:MemoryPressure=Unknown;DiskPressure=Unknown;PIDPressure=Unknown;Ready=Unknown;"
    "node3:MemoryPressure=False;DiskPressure=False;PIDPressure=False;Ready=True;";

TEST_F(Counts, K3sPipelines) {
  struct Row {
    std::string name;
    std::vector<standin::Reply> kubectl;  // answers of its first, second and third call
    std::string want;
    int calls;
  };
  // In the third row "x:Ready=False;" takes one off the count, but "n:a:Ready=False;" with its
  // second colon yields no name, so nodesdown stays null. The last row has to reach the third
  // call, because the argument checks after the loop see its record alone.
  const std::vector<Row> rows = {
      {"all ready: no third listing",
       {{.out = kListing}, {.out = "node1:Ready=True;node2:Ready=True;node3:Ready=True;"}},
       R"({"nodescount":3,"nodesready":3,"nodesdown":null})",
       2},
      {"one down",
       {{.out = kListing},
        {.out = kAllConditions},
        {.out = "node1:Ready=True;node2:Ready=Unknown;node3:Ready=False;\n"}},
       // The fourth condition names the nodes; the count comes from all of them.
       R"({"nodescount":3,"nodesready":2,"nodesdown":["node2","node3"]})",
       3},
      {"down count without a node whose fourth condition is down",
       {{.out = kListing}, {.out = "x:Ready=False;"}, {.out = "node1:Ready=True;n:a:Ready=False;"}},
       R"({"nodescount":3,"nodesready":2,"nodesdown":null})",
       3},
      {"standard error alone is no failure",
       {{.out = kListing, .err = "W0101 cache\n"}, {.out = "", .err = "warning\n"}},
       R"({"nodescount":3,"nodesready":3,"nodesdown":null})",
       2},
      {"no control-plane line",
       {{.out = "NAME STATUS ROLES\nnode1 Ready worker\n"}},
       "error: exit status 1",
       1},
      {"the third listing fails",
       {{.out = kListing}, {.out = kAllConditions}, {.err = "unreachable\n", .status = 1}},
       "error: exit status 1",
       3},
  };
  for (const Row& row : rows) {
    kit_.ClearRecord();
    // Without this, a row with two replies would still have the third-call answer of an earlier
    // row.
    fs::remove(kit_.dir() + "/rules");
    // The index starts at 0 and call numbers at 1, so kubectl[0] answers call 1.
    for (std::size_t i = 0; i < row.kubectl.size(); ++i)
      kit_.Answer("kubectl", row.kubectl[i], standin::OnCall(static_cast<int>(i) + 1));
    EXPECT_EQ(Json(getK3sInfra()), row.want) << row.name;
    EXPECT_EQ(kit_.Calls("kubectl").size(), static_cast<std::size_t>(row.calls)) << row.name;
  }
  // The three calls as bash hands them to kubectl, after its quoting.
  const std::vector<std::vector<std::string>> args = kit_.Args("kubectl");
  // Stops the test here on a wrong count, since the checks below index up to args[2].
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], (std::vector<std::string>{"get", "nodes"}));
  EXPECT_EQ(args[1],
            (std::vector<std::string>{"get", "nodes", "-o",
                                      "jsonpath={range .items[*]}{@.metadata.name}:{range "
                                      "@.status.conditions[*]}{@.type}={@.status};{end}{end}"}));
  // Index 3 counts from zero and picks the fourth condition, which is Ready in the order used by
  // kAllConditions.
  EXPECT_EQ(args[2],
            (std::vector<std::string>{"get", "nodes", "-o",
                                      "jsonpath={range .items[*]}{@.metadata.name}:{range "
                                      "@.status.conditions[3]}{@.type}={@.status};{end}{end}"}));
}

TEST_F(Counts, DockerListing) {
  struct Row {
    std::string name;
    standin::Reply docker;
    std::string want;
  };
  // In the third row the first line loses its outer quotes and becomes a"Down. With no comma to
  // split at, the whole text is the name and the node counts as not ready. Error texts join
  // standard error and the run error with a comma, so the killed row, which wrote nothing, starts
  // with the bare comma.
  const std::vector<Row> rows = {
      {"three nodes, one down",
       {.out = "\"mgr1,Ready\"\n\"wkr1,Down\"\n\"wkr2,Ready\"\n"},
       R"({"nodescount":3,"nodesready":2,"nodesdown":["wkr1"]})"},
      {"empty", {}, R"({"nodescount":0,"nodesready":0,"nodesdown":null})"},
      {"host name without a comma, quotes trimmed",
       {.out = "\"\"a\"Down\"\n\"b,Down\"\n"},
       R"({"nodescount":2,"nodesready":0,"nodesdown":["a\"Down","b"]})"},
      {"a warning on standard error fails a complete listing",
       {.out = "\"mgr1,Ready\"\n", .err = "WARNING: old engine\n"},
       "error: ErrInternalError: WARNING: old engine\n"},
      {"not a swarm manager",
       {.err = "Error response from daemon: This node is not a swarm manager.\n", .status = 1},
       "error: ErrInternalError: Error response from daemon: This node is not a swarm manager.\n"
       ", exit status 1"},
      {"killed", {.kill_signal = "KILL"}, "error: ErrInternalError: , signal: killed"},
  };
  for (const Row& row : rows) {
    kit_.ClearRecord();
    fs::remove(kit_.dir() + "/rules");
    kit_.Answer("docker", row.docker);
    EXPECT_EQ(Json(getDockerInfra()), row.want) << row.name;
    // Comparing the whole list also proves that docker ran exactly once. The quotes around the
    // format are part of the argument, which is why the listing lines above carry them.
    EXPECT_EQ(kit_.Args("docker"),
              (std::vector<std::vector<std::string>>{
                  {"node", "ls", "--format", "\"{{.Hostname}},{{.Status}}\""}}))
        << row.name;
  }
}

}  // namespace
}  // namespace common
