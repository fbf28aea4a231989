#pragma once

// Agent and scan records below the agent-configuration node C/agentconfig.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "microservices/common/schedule/schedule.h"
#include "shared/platform/text/error.h"
#include "shared/platform/text/format.h"
#include "shared/qzk/conn.h"
#include "shared/qzk/qzk.h"

namespace qzk {

inline constexpr std::string_view kAgentConfigNode = "/kandorwell/qel/config/agentconfig";

struct AgtGlobalInfo {
  int64_t Version = 0;
  std::string Fdn;
  std::string AllowDataInSecure;

  template <class V>
  void Fields(V& v) {
    v("version", Version);
    v("fdn", Fdn);
    v("useinsecure", AllowDataInSecure);
  }
  void FmtFields(platform::FmtRecord& r) const {
    r("Version", Version);
    r("Fdn", Fdn);
    r("AllowDataInSecure", AllowDataInSecure);
  }
};

// One agent's settings (also the default agent's). Lists are written as null while unset and as
// [] when set empty.
struct AgtSpecInfo {
  int64_t Version = 0;
  std::string Fdn;
  std::string Id;
  std::optional<std::vector<std::string>> GatewayServers;
  std::optional<std::vector<std::string>> DataServers;
  std::string AgentsIsEnabled;
  std::string AgtPort;
  std::string RcAgtPort;
  std::string ScanPort;
  std::string LogLvl;
  std::string Throttleenabled;
  int64_t Throttleduration = 0;
  int64_t Throttlefilelimit = 0;
  std::string IsOfflineModeActive;

  template <class V>
  void Fields(V& v) {
    v("version", Version);
    v("fdn", Fdn);
    v("id", Id);
    v("gatewayservers", GatewayServers);
    v("dataservers", DataServers);
    v("agentisenabled", AgentsIsEnabled);
    v("agtport", AgtPort);
    v("rcagtport", RcAgtPort);
    v("scanport", ScanPort);
    v("loglvl", LogLvl);
    v("throttleenabled", Throttleenabled);
    v("throttleduration", Throttleduration);
    // These two keys keep their capitals; readers of other writers' records match any case.
    v("Throttlefilelimit", Throttlefilelimit);
    v("IsOfflineModeActive", IsOfflineModeActive);
  }
  void FmtFields(platform::FmtRecord& r) const {
    r("Version", Version);
    r("Fdn", Fdn);
    r("Id", Id);
    r("GatewayServers", GatewayServers ? *GatewayServers : std::vector<std::string>{});
    r("DataServers", DataServers ? *DataServers : std::vector<std::string>{});
    r("AgentsIsEnabled", AgentsIsEnabled);
    r("AgtPort", AgtPort);
    r("RcAgtPort", RcAgtPort);
    r("ScanPort", ScanPort);
    r("LogLvl", LogLvl);
    r("Throttleenabled", Throttleenabled);
    r("Throttleduration", Throttleduration);
    r("Throttlefilelimit", Throttlefilelimit);
    r("IsOfflineModeActive", IsOfflineModeActive);
  }
};

struct AgtScanInfo {
  int64_t Version = 0;
  std::string Fdn;
  std::string IncrementalScan;
  schedule::ScheduleT Schedule;

  template <class V>
  void Fields(V& v) {
    v("version", Version);
    v("fdn", Fdn);
    v("is_incremental", IncrementalScan);
    v("schedule", Schedule);
  }
  void FmtFields(platform::FmtRecord& r) const {
    r("Version", Version);
    r("Fdn", Fdn);
    r("IncrementalScan", IncrementalScan);
    r("Schedule", Schedule);
  }
};

// A record read from the store: zero and found false when it is not stored.
template <class R>
struct Lookup {
  R record;
  bool found = false;
};

// A node read from the store: found false (and nothing else) when it does not exist.
struct NodeData {
  bool found = false;
  std::string data;
  Stat stat;
};

platform::Err SetAgtGlobalInfo(const AgtGlobalInfo& record);
platform::Result<Lookup<AgtGlobalInfo>> GetAgtGlobalInfo();
platform::Err SetAgtInfobyName(std::string_view name, const AgtSpecInfo& record);
platform::Result<Lookup<AgtSpecInfo>> GetAgtInfobyName(std::string_view name);
platform::Err SetDefaultAgtInfo(const AgtSpecInfo& record);
platform::Result<Lookup<AgtSpecInfo>> GetDefaultAgtInfo();
platform::Err SetDefaultScanInfo(const AgtScanInfo& record);
// Writes the scan record of the agent name below its agent node (created empty when missing),
// or the default scan record for the name scnrdefaultinfo.
platform::Err qzkSetScanConfig(std::string_view name, const AgtScanInfo& record);

// The node family the record operations run through. Names are node names below
// C/agentconfig; the path is used as given in qzkCreateNode.
platform::Err qzkCreateNode(std::string_view path, std::string_view data);
// Connects first, then makes sure C/agentconfig exists.
platform::Err qzkSanityCheck();
platform::Result<NodeData> qzkGetConfig(std::string_view name);
// Replaces the node's data conditional on the version just read, or creates the node.
platform::Err qzkSetConfig(std::string_view name, std::string_view data);

}  // namespace qzk
