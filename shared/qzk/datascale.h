#pragma once

// Data-scale records below C/datascale: data servers, gateway lists, the configuration
// server's address and the per-server copies of the wrapped key.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/platform/text/error.h"
#include "shared/platform/text/format.h"
#include "shared/qzk/agent.h"

namespace qzk {

inline constexpr std::string_view kDatascaleNode = "/kandorwell/qel/config/datascale";

struct DataserverInfo {
  std::string ServerUri;
  std::string Health;
  std::string GatewayUri;
  std::optional<std::vector<std::string>> Agents;  // null while unset, [] when set empty

  template <class V>
  void Fields(V& v) {
    v("server_uri", ServerUri);
    v("health", Health);
    v("gateway_uri", GatewayUri);
    v("agents", Agents);
  }
  void FmtFields(platform::FmtRecord& r) const {
    r("ServerUri", ServerUri);
    r("Health", Health);
    r("GatewayUri", GatewayUri);
    r("Agents", Agents ? *Agents : std::vector<std::string>{});
  }
};

// Stores the record at C/datascale/dataservers/<name>.
platform::Err SetDataScaleInfoByDataServer(std::string_view name, const DataserverInfo& record);
// Appends the record's ServerUri to the list of gateway name. An empty name does nothing.
platform::Err SetDataScaleInfoByGateway(std::string_view name, const DataserverInfo& record);
// Stores the configuration server's address as a JSON string at C/datascale/qelserver.
platform::Err SetQelServerIp(std::string_view address);
// The wrapped key of one scale server at C/datascale/serverkey/<uuid>, bytes unchanged.
platform::Err SetServerKeyConfig(std::string_view uuid, std::string_view key);
platform::Result<NodeData> GetServerKeyConfig(std::string_view uuid);

// The node family. Connects first, then makes sure the four base nodes exist.
platform::Err qzkDatascaleInitCheck();
platform::Err qzkSetDataServerConfig(std::string_view name, std::string_view data);
platform::Err qzkSetDataGatewayConfig(std::string_view name, std::string_view data);
platform::Err qzkSetQelServerConfig(std::string_view name, std::string_view data);
platform::Result<NodeData> qzkGetDataGatewayConfig(std::string_view name);

}  // namespace qzk
