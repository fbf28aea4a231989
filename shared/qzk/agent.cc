/*
 * Keeps agent and scan settings as JSON text in store nodes below kAgentConfigNode. The record
 * setters encode a record and hand it to qzkSetConfig or qzkSetScanConfig, which both end in
 * WriteNode; the getters read through qzkGetConfig and decode what comes back. Both paths run
 * qzkSanityCheck first, so the root node exists before a child is touched. A missing node is a
 * normal result for readers, shown as found false, while store and decoding failures come back as
 * errors.
 */
#include "shared/qzk/agent.h"

#include "shared/platform/json/json.h"
#include "shared/vxterr/error.h"

namespace qzk {
namespace {

using platform::Err;
using platform::Fail;
using platform::Sprintf;

// These nodes are siblings of the per-agent nodes, since Path puts both directly below the root.
// Changing a value here leaves records already stored under the old name unread.
constexpr std::string_view kGlobalName = "agtglobalinfo";
constexpr std::string_view kDefaultAgentName = "agtdefaultinfo";
constexpr std::string_view kDefaultScanName = "scnrdefaultinfo";

std::string Path(std::string_view name) {
  return std::string(kAgentConfigNode) + "/" + std::string(name);
}

Err ReadFailed(std::string message, Err cause = nullptr) {
  return vxterr::New(vxterr::ErrConfigReadFailed, std::move(message), std::move(cause));
}

Err WriteFailed(std::string message, Err cause = nullptr) {
  return vxterr::New(vxterr::ErrConfigWriteFailed, std::move(message), std::move(cause));
}

// Writes data at path over the version of the existence test, or creates the node; name is
// what the messages show.
Err WriteNode(Conn& conn, const std::string& path, std::string_view name, std::string_view data) {
  // This test also supplies the version that the conditional write below depends on.
  auto found = conn.Exists(path);
  if (!found) return WriteFailed(Sprintf("Error while checking object %s", name), found.error());
  Err err;
  if (found->found) {
    // If the node was at version 3 in the test and another writer has since made it 4, this fails
    // with a version conflict and the other writer's data stays.
    auto set = conn.Set(path, data, found->stat.version);
    if (!set) err = set.error();
  } else {
    err = qzkCreateNode(path, data);
  }
  // Both branches leave their failure in err, so it is wrapped once here; a creation failure
  // already carries qzkCreateNode's own message as its cause.
  if (err) return WriteFailed(Sprintf("Error while writing object %s", name), err);
  return nullptr;
}

}  // namespace

// Flags of 0 make a lasting node without a sequence suffix, under the access list of the shared
// connection. The parent must exist already. It does not call qzkSanityCheck, because that
// function creates the root through this one and would recurse.
Err qzkCreateNode(std::string_view path, std::string_view data) {
  auto sh = Connection();
  if (!sh) return sh.error();
  auto created = sh->conn->Create(path, data, 0, sh->acl);
  if (!created)
    return WriteFailed(Sprintf("Error while creating object %s", path), created.error());
  return nullptr;
}

// Only the last element of the root path is created, so its parents must be there beforehand.
// Connection errors pass through unwrapped; the other failures carry ErrCreateFailed.
Err qzkSanityCheck() {
  auto sh = Connection();
  if (!sh) return sh.error();
  const std::string root(kAgentConfigNode);
  auto found = sh->conn->Exists(root);
  if (!found) {
    return vxterr::New(vxterr::ErrCreateFailed, "Error while creating root agent config object",
                       found.error());
  }
  if (found->found) return nullptr;
  if (Err err = qzkCreateNode(root, "")) {
    return vxterr::New(vxterr::ErrCreateFailed, "Error while creating root agent config object",
                       err);
  }
  return nullptr;
}

platform::Result<NodeData> qzkGetConfig(std::string_view name) {
  if (Err err = qzkSanityCheck()) return Fail(err);
  auto sh = Connection();
  if (!sh) return Fail(sh.error());
  const std::string path = Path(name);
  auto found = sh->conn->Exists(path);
  if (!found)
    return Fail(ReadFailed(Sprintf("Error while checking object %s", name), found.error()));
  // Absence is success with found false, so callers must look at found before using data.
  if (!found->found) return NodeData{};
  // A node deleted after the test above makes this read fail, and the caller gets an error instead
  // of found false.
  auto got = sh->conn->Get(path);
  if (!got) return Fail(ReadFailed(Sprintf("Error while reading object %s", name), got.error()));
  return NodeData{true, std::move(got->data), got->stat};
}

Err qzkSetConfig(std::string_view name, std::string_view data) {
  if (Err err = qzkSanityCheck()) return err;
  auto sh = Connection();
  if (!sh) return sh.error();
  return WriteNode(*sh->conn, Path(name), name, data);
}

// For an agent named a1 the record goes to a1/scnrconfig below the root, while the default name
// writes to its own node directly.
Err qzkSetScanConfig(std::string_view name, const AgtScanInfo& record) {
  if (Err err = qzkSanityCheck()) return err;
  auto sh = Connection();
  if (!sh) return sh.error();
  std::string target = Path(name);
  if (name != kDefaultScanName) {
    auto agent = sh->conn->Exists(target);
    if (!agent) return WriteFailed(Sprintf("Error while checking object %s", name), agent.error());
    if (!agent->found) {
      // The store refuses a child whose parent is missing, so the agent node has to come before
      // scnrconfig.
      if (Err err = qzkCreateNode(target, "")) {
        return WriteFailed(Sprintf("Error while writing object %s", name), err);
      }
    }
    target += "/scnrconfig";
  }
  // Encoding a record cannot fail here; invalid UTF-8 is written as U+FFFD.
  return WriteNode(*sh->conn, target, name, platform::JsonEncode(record));
}

Err SetAgtGlobalInfo(const AgtGlobalInfo& record) {
  return qzkSetConfig(kGlobalName, platform::JsonEncode(record));
}

platform::Result<Lookup<AgtGlobalInfo>> GetAgtGlobalInfo() {
  auto node = qzkGetConfig(kGlobalName);
  if (!node) return Fail(node.error());
  Lookup<AgtGlobalInfo> out;
  // The caller gets a default-constructed record here, which found false tells apart from a stored
  // one.
  if (!node->found) return out;
  out.found = true;
  if (Err err = platform::JsonDecode(node->data, out.record)) {
    return Fail(ReadFailed("Error while unmarshaling agent global info", err));
  }
  return out;
}

Err SetAgtInfobyName(std::string_view name, const AgtSpecInfo& record) {
  return qzkSetConfig(name, platform::JsonEncode(record));
}

// Callers see "configuration not found" only when the read itself failed; a node that does not
// exist gives found false and no error.
platform::Result<Lookup<AgtSpecInfo>> GetAgtInfobyName(std::string_view name) {
  auto node = qzkGetConfig(name);
  if (!node) return Fail(ReadFailed("configuration not found", node.error()));
  Lookup<AgtSpecInfo> out;
  if (!node->found) return out;
  out.found = true;
  if (Err err = platform::JsonDecode(node->data, out.record)) {
    return Fail(ReadFailed(Sprintf("Error while unmarshaling object %s", name), err));
  }
  return out;
}

Err SetDefaultAgtInfo(const AgtSpecInfo& record) {
  return SetAgtInfobyName(kDefaultAgentName, record);
}

platform::Result<Lookup<AgtSpecInfo>> GetDefaultAgtInfo() {
  auto got = GetAgtInfobyName(kDefaultAgentName);
  if (!got) return Fail(ReadFailed("error while getting agent default info", got.error()));
  return got;
}

// Passing this exact name is what makes qzkSetScanConfig skip the agent node and the scnrconfig
// child.
Err SetDefaultScanInfo(const AgtScanInfo& record) {
  return qzkSetScanConfig(kDefaultScanName, record);
}

}  // namespace qzk
