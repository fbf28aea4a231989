/*
 * Keeps the data-scale settings in nodes below kDatascaleNode, with separate parents for data
 * servers, gateways and server keys. Most setters and getters build a path and go through
 * NodeWrite or NodeRead, which first call InitCheck to create the fixed nodes and obtain the
 * connection. Gateway lists differ: SetDataScaleInfoByGateway reads the list, extends it and
 * writes it back itself, guarded by a mutex within the process and by the node version between
 * processes.
 */
#include "shared/qzk/datascale.h"

#include <mutex>

#include "shared/platform/json/json.h"
#include "shared/platform/text/strings.h"
#include "shared/platform/text/utf8.h"
#include "shared/vxterr/error.h"

namespace qzk {
namespace {

using platform::Err;
using platform::Fail;
using platform::Sprintf;

// InitCheck lists these parents by name. A new parent must be added there too, or writes below it
// fail because the store does not create missing parents.
const std::string kDataServers = std::string(kDatascaleNode) + "/dataservers";
const std::string kDataGateways = std::string(kDatascaleNode) + "/datagateways";
const std::string kServerKey = std::string(kDatascaleNode) + "/serverkey";

Err CheckFailed(std::string_view name, Err cause) {
  return vxterr::New(vxterr::ErrConfigWriteFailed, Sprintf("Error while checking object %s", name),
                     std::move(cause));
}

Err WriteFailed(std::string_view name, Err cause) {
  return vxterr::New(vxterr::ErrConfigWriteFailed, Sprintf("Error while writing object %s", name),
                     std::move(cause));
}

// Names from request data must name one node below their parent, never a deeper or a
// higher one.
bool SingleNodeName(std::string_view name) {
  // For example, gw1 passes, while an empty name, a/b and .. are refused.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Refused names look like a failed write with ErrInvalidPath as the cause, and the store is not
// contacted.
Err RefuseName(std::string_view name) { return WriteFailed(name, ErrInvalidPath); }

// Serialises the read, append and write of gateway lists within this process.
std::mutex& GatewayMu() {
  // The mutex is never deleted, so threads still running during program exit do not meet a
  // destroyed one.
  static std::mutex* mu = new std::mutex;
  return *mu;
}

platform::Result<Shared> InitCheck() {
  auto sh = Connection();
  if (!sh) return Fail(sh.error());
  // The order matters: the root comes first because the other three are its children. Nodes that
  // exist are left untouched, and the first failure ends the loop.
  for (const std::string& node :
       {std::string(kDatascaleNode), kDataServers, kDataGateways, kServerKey}) {
    auto found = sh->conn->Exists(node);
    if (!found) {
      return Fail(vxterr::New(vxterr::ErrCreateFailed, "Error while creating root datascale node",
                              found.error()));
    }
    if (found->found) continue;
    if (Err err = qzkCreateNode(node, "")) {
      return Fail(
          vxterr::New(vxterr::ErrCreateFailed, "Error while creating root datascale node", err));
    }
  }
  return sh;
}

Err NodeWrite(const std::string& path, std::string_view name, std::string_view data) {
  auto sh = InitCheck();
  if (!sh) return sh.error();
  auto found = sh->conn->Exists(path);
  if (!found) return CheckFailed(name, found.error());
  Err err;
  if (found->found) {
    // Naming the version from the test makes this fail if someone else wrote in between, instead
    // of replacing their data.
    auto set = sh->conn->Set(path, data, found->stat.version);
    if (!set) err = set.error();
  } else {
    err = qzkCreateNode(path, data);
  }
  return err ? WriteFailed(name, err) : nullptr;
}

platform::Result<NodeData> NodeRead(const std::string& path, std::string_view name) {
  auto sh = InitCheck();
  if (!sh) return Fail(sh.error());
  auto found = sh->conn->Exists(path);
  if (!found) return Fail(CheckFailed(name, found.error()));
  // A missing node is not an error; the caller must test found.
  if (!found->found) return NodeData{};
  auto got = sh->conn->Get(path);
  // This error goes back without a wrapper, unlike the one from the existence test.
  if (!got) return Fail(got.error());
  return NodeData{true, std::move(got->data), got->stat};
}

// The words of s between runs of Unicode white space.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0, at = 0;
  bool in_word = false;
  while (at < s.size()) {
    std::size_t size = 1;
    char32_t r = platform::Utf8Decode(s.substr(at), &size);
    const bool space = platform::IsSpace(r);  // invalid bytes (U+FFFD) are not
    // In " a  bc" the word a starts at 1 and is added when the space at 2 is met; the second space
    // adds nothing, as in_word is already false.
    if (space && in_word) out.emplace_back(s.substr(start, at - start));
    if (!space && !in_word) start = at;
    in_word = !space;
    at += size;
  }
  // The last word has no space after it to trigger the add above; here that is bc, starting at 4.
  // Empty or all-space input gives an empty list.
  if (in_word) out.emplace_back(s.substr(start));
  return out;
}

}  // namespace

Err qzkDatascaleInitCheck() {
  auto sh = InitCheck();
  return sh ? nullptr : sh.error();
}

Err qzkSetDataServerConfig(std::string_view name, std::string_view data) {
  if (!SingleNodeName(name)) return RefuseName(name);
  return NodeWrite(kDataServers + "/" + std::string(name), name, data);
}

Err qzkSetDataGatewayConfig(std::string_view name, std::string_view data) {
  if (!SingleNodeName(name)) return RefuseName(name);
  return NodeWrite(kDataGateways + "/" + std::string(name), name, data);
}

// Writes directly below the root node, beside the three parents, where SetQelServerIp keeps its
// value.
Err qzkSetQelServerConfig(std::string_view name, std::string_view data) {
  return NodeWrite(std::string(kDatascaleNode) + "/" + std::string(name), name, data);
}

Err SetServerKeyConfig(std::string_view uuid, std::string_view key) {
  return NodeWrite(kServerKey + "/" + std::string(uuid), uuid, key);
}

platform::Result<NodeData> qzkGetDataGatewayConfig(std::string_view name) {
  return NodeRead(kDataGateways + "/" + std::string(name), name);
}

platform::Result<NodeData> GetServerKeyConfig(std::string_view uuid) {
  return NodeRead(kServerKey + "/" + std::string(uuid), uuid);
}

Err SetDataScaleInfoByDataServer(std::string_view name, const DataserverInfo& record) {
  return qzkSetDataServerConfig(name, platform::JsonEncode(record));
}

// The stored data is a JSON string, so it includes the quotation marks and readers must decode it.
Err SetQelServerIp(std::string_view address) {
  return qzkSetQelServerConfig("qelserver", platform::JsonEncode(std::string(address)));
}

// Only ServerUri of the record is used. An empty name counts as success and stores nothing.
Err SetDataScaleInfoByGateway(std::string_view name, const DataserverInfo& record) {
  if (name.empty()) return nullptr;
  if (!SingleNodeName(name)) return RefuseName(name);
  // Held from the read to the write. Without it, two threads could read the same version and the
  // later write would be refused. The mutex is not recursive, so nothing called below may take it.
  std::lock_guard lock(GatewayMu());
  auto node = qzkGetDataGatewayConfig(name);
  if (!node) {
    return vxterr::New(vxterr::ErrConfigReadFailed, "Configuration read failed", node.error());
  }
  std::optional<std::vector<std::string>> list;
  if (node->found) {
    if (Err err = platform::JsonDecode(node->data, list)) {
      return vxterr::New(vxterr::ErrConfigReadFailed,
                         Sprintf("Error while unmarshaling object %s", name), err);
    }
    // A stored JSON null decodes to an unset list, which must become an empty one before the
    // append. Duplicates are not filtered: adding the same URI twice stores it twice.
    if (!list) list.emplace();
    list->push_back(record.ServerUri);
  } else {
    // The first write splits the text, so "s1 s2" starts the list with two entries.
    list = Words(record.ServerUri);
  }
  const std::string data = platform::JsonEncode(list);
  // The write is conditional on the version just read (or creates the node), so an append by
  // another process in between makes this one fail instead of being overwritten.
  const std::string path = kDataGateways + "/" + std::string(name);
  // NodeWrite is not used here because it would look up the version afresh, and a change made
  // since the list was read would then go unnoticed. The read above has already ensured the parent
  // nodes.
  Err err;
  auto sh = Connection();
  if (!sh) {
    err = sh.error();
  } else if (node->found) {
    // If the list was read at version 7 and the node is now at 8, nothing is written and the
    // caller gets an error; there is no retry, so the caller has to repeat the whole call.
    auto set = sh->conn->Set(path, data, node->stat.version);
    if (!set) err = WriteFailed(name, set.error());
  } else if (Err created = qzkCreateNode(path, data)) {
    err = WriteFailed(name, created);
  }
  if (err) {
    return vxterr::New(vxterr::ErrConfigWriteFailed,
                       Sprintf("Error setting data scale config %s", name), err);
  }
  return nullptr;
}

}  // namespace qzk
