#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/platform/net/tls_client.h"
#include "shared/platform/text/error.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/conn.h"

namespace qzk {

// The node tree: the root, the product node P and the configuration node C.
inline constexpr std::string_view kRootNode = "/kandorwell";
inline constexpr std::string_view kProductNode = "/kandorwell/qel";
inline constexpr std::string_view kConfigNode = "/kandorwell/qel/config";

// Opens the shared connection when there is none: addresses from "ZK_URI", TLS, digest
// authentication, base nodes. Does nothing when a connection exists. One attempt sequence (three
// connection attempts with their pauses) runs at a time, and callers that arrived while it ran
// take its failure instead of starting their own: a dead address costs every waiting caller one
// sequence, not one each. An address whose port is not a number from 1 to 65535 is refused
// ("ErrConfigReadFailed" naming it) before anything is dialled.
platform::Err InitQZK();

// Closes and forgets the shared connection; the next operation connects again. Waits for an
// attempt sequence in progress.
void Reset();

// For work that makes many store calls (the configuration read-back reads 17 values; the route
// table runs every request in one): while a scope lives on this thread, its calls count as
// arrived when the scope began, so once an attempt sequence for the same "ZK_URI" has failed
// during the scope, later calls fail with that error at once instead of dialling again. Scopes
// nest; the outermost one counts. Open it before waiting for any lock the work takes, so that
// time queued behind another caller counts too.
class ConnectScope {
 public:
  ConnectScope();
  ~ConnectScope();
  ConnectScope(const ConnectScope&) = delete;
  ConnectScope& operator=(const ConnectScope&) = delete;
};

// The address list the open shared connection was dialled with ("ZK_URI" then); none while no
// shared connection is open.
std::optional<std::string> SharedConnectionAddresses();

// For a request that must reach a store the service itself does not use: while it lives, the
// store calls of this thread (every operation below that goes through Connection()) use a
// connection of their own to uri, opened at the first call as the shared one is (digest
// authentication, base nodes) and closed when this goes. The shared connection and "ZK_URI" are
// neither used nor changed. An empty uri fails as the shared connection does without "ZK_URI";
// once its attempt sequence has failed, later calls fail with that error at once.
class RequestConnection {
 public:
  explicit RequestConnection(std::string uri);
  ~RequestConnection();
  RequestConnection(const RequestConnection&) = delete;
  RequestConnection& operator=(const RequestConnection&) = delete;

  struct State;

 private:
  State* state_;
  State* outer_;  // the one this hides, back in force when this goes
};

// Reads a configuration parameter (created with its default when missing).
platform::Result<std::string> GetConfigParam(std::string_view name);

// Writes a configuration parameter, conditional on the version read just before.
platform::Err SetConfigParam(std::string_view name, std::string_view value);

// Writes parameters that belong together in one step: all of them or none, each conditional on
// the version read just before (one parameter: as SetConfigParam).
platform::Err SetConfigParams(
    const std::vector<std::pair<std::string_view, std::string_view>>& params);

// Appends one entry to each media-volume list (paths and server names), both in one step.
platform::Err SetMediaVolume(std::string_view prefix_path, std::string_view server_name);

struct MediaVolumes {
  std::string paths;    // ",P1,P2"
  std::string servers;  // ",S1,S2"
};
// Both media-volume lists as stored.
platform::Result<MediaVolumes> GetMediaVolume();

// Reads the log level node with a watch and starts its follower, which sends the node's text
// on the returned channel after every event of the watch (a change, or the end of the
// connection) until a re-read fails.
platform::Result<qlog::StoredLevel> GetLogLevelW();

// The digest credential of the service's coordination-store identity, from its file (read
// again at every call). "ErrConfigReadFailed" when the file cannot be read or holds no
// password; the password never enters an error text.
struct DigestCredential {
  std::string user;
  std::string password;
};
platform::Result<DigestCredential> ReadDigestCredential();

// One row of the parameter table.
struct ParamRow {
  std::string_view name;
  std::string_view default_value;
};
// The parameter table, in lookup order.
const std::vector<ParamRow>& ParamTable();
// The row whose name equals the lower-cased name, if any.
std::optional<ParamRow> IsValidParamName(std::string_view name);

// The dial function the shared connection gives the client: TCP with the time-out, then TLS
// with the host's certificate files and version limits, the peer checked against the host part
// of the address.
platform::Result<std::unique_ptr<platform::Stream>> DialStore(std::string_view network,
                                                              std::string_view address,
                                                              std::chrono::milliseconds timeout);

// Opens a session to an address list.
using Connector = std::function<platform::Result<std::shared_ptr<Conn>>(
    const std::vector<std::string>& servers, std::chrono::milliseconds session_timeout)>;

// How the shared connection is opened: the connector of its sessions (the real client over TLS
// when empty) and the pause after a failed attempt (3 s; a sleep when empty). Tests put stand-ins
// in place here; an empty ConnectHooks restores the real ones.
struct ConnectHooks {
  Connector connector{};
  std::function<void(std::chrono::milliseconds)> pause{};
};
void SetConnectHooks(ConnectHooks hooks);

// The shared connection and the access list every node of this system is created with.
struct Shared {
  std::shared_ptr<Conn> conn;
  std::vector<ACL> acl;
};
// The connection this thread's store calls use: its RequestConnection's while one lives, else
// the shared one, connecting first (InitQZK) when there is none.
platform::Result<Shared> Connection();

}  // namespace qzk
