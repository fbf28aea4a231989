#include "shared/qzk/qzk.h"

#include <charconv>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "shared/platform/net/tls_client.h"
#include "shared/platform/os/credentials.h"
#include "shared/platform/os/env.h"
#include "shared/platform/os/hook.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/platform/text/strings.h"
#include "shared/qzk/zk_client.h"
#include "shared/tlscipher/client_files.h"
#include "shared/tlscipher/tlscipher.h"
#include "shared/vxterr/error.h"

namespace qzk {
namespace {

using platform::Err;
using platform::Fail;

constexpr auto kSessionTimeout = std::chrono::seconds(1);
constexpr auto kPause = std::chrono::seconds(3);
constexpr int kAttempts = 3;
// One attempt over the whole address list: three addresses that never answer, at the client's
// 5 s each, and no more however long the list.
constexpr auto kAttemptBudget = std::chrono::seconds(15);

const std::string kLogLevelNode = std::string(kConfigNode) + "/loglevel";
const std::string kMediaPathNode = std::string(kConfigNode) + "/mediavolume/mediavolpath";
const std::string kMediaServerNode = std::string(kConfigNode) + "/mediavolume/servername";

using Clock = std::chrono::steady_clock;

// The failure of an attempt sequence, for callers that arrived before it ended.
struct Failed {
  std::string uri;  // the "ZK_URI" it dialled
  Err err;
  Clock::time_point ended;
};

struct SharedState {
  std::mutex attempts;  // held for a whole attempt sequence, and by Reset; taken before mu
  std::mutex mu;        // conn, acl, uri and failed
  std::shared_ptr<Conn> conn;
  std::vector<ACL> acl;
  std::string uri;  // the "ZK_URI" that conn was dialled with
  // The last failure of each address list lately dialled, oldest first, so that callers
  // alternating between dead addresses still share the sequences of each.
  std::deque<Failed> failed;
};

constexpr std::size_t kFailuresKept = 16;

// The start of the outermost ConnectScope of this thread.
thread_local int scope_depth = 0;
thread_local Clock::time_point scope_start;

Clock::time_point Arrival() { return scope_depth > 0 ? scope_start : Clock::now(); }

SharedState& State() {
  static SharedState* s = new SharedState;
  return *s;
}

// Serialises the read-append-write of the media-volume lists within this process.
std::mutex& MediaMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

void Log(std::string_view line) {
  qlog::LogFields{qlog::kModQelConfig, qlog::kOpInit}.Debugf("zk: %s", line);
}

// Whether s can be a host name or a dotted number: labels of letters, digits, "-" and "_"
// between dots, each of 1 to 63 bytes, not starting or ending with "-", at most 253 bytes in all
// (254 with a final dot). Dotted numbers ("127.1" too) are read by the resolver without a query.
bool IsHostName(std::string_view s) {
  if (s.empty() || s.size() > 254 || (s.size() == 254 && s.back() != '.')) return false;
  char last = '.';
  std::size_t label = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      label++;
    } else if (c == '-') {
      if (last == '.') return false;
      label++;
    } else if (c == '.') {
      if (last == '.' || last == '-' || label == 0 || label > 63) return false;
      label = 0;
    } else {
      return false;
    }
    last = c;
  }
  return last != '-' && label <= 63;
}

platform::TlsClientConfig initTLS() {
  platform::TlsClientConfig c;
  tlscipher::ClientFiles files = tlscipher::FindClientFiles();
  c.ca_file = std::move(files.ca_file);
  c.cert_file = std::move(files.cert_file);
  c.key_file = std::move(files.key_file);
  c.min_version = tlscipher::GetMinVersion("server");
  c.max_version = tlscipher::GetMaxVersion("server");
  return c;
}

}  // namespace

platform::Result<DigestCredential> ReadDigestCredential() {
  const std::string path = platform::HostPath(platform::kDigestConfigFile);
  const std::string missing =
      "Coordination-store digest password is not set (\"password=\" in " + path + ")";
  auto file = platform::ReadCredentialFile(path);
  if (!file) return Fail(vxterr::New(vxterr::ErrConfigReadFailed, missing, file.error()));
  if (file->password.empty()) return Fail(vxterr::New(vxterr::ErrConfigReadFailed, missing));
  return DigestCredential{file->user.empty() ? "qeluser" : std::move(file->user),
                          std::move(file->password)};
}

platform::Result<std::unique_ptr<platform::Stream>> DialStore(std::string_view,
                                                              std::string_view address,
                                                              std::chrono::milliseconds timeout) {
  auto hp = platform::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  // A host that is neither an address nor a possible name ("server=db;port=1" from a request)
  // fails as an unknown name without asking the resolver, which on a host without a network
  // may take seconds to say so.
  if (hp->first.find(':') == std::string::npos && !IsHostName(hp->first)) {
    return Fail(platform::NewError("dial tcp " + std::string(address) + ": lookup " + hp->first +
                                   ": no such host"));
  }
  platform::TlsClientConfig config = initTLS();
  config.server_name = hp->first;
  return platform::DialTls(hp->first, hp->second, timeout, config);
}

namespace {

platform::Hook<ConnectHooks>& TheHooks() {
  // Never destroyed: connection attempts may still run on other threads at exit.
  static auto* h = new platform::Hook<ConnectHooks>;
  return *h;
}

platform::Result<std::shared_ptr<Conn>> RealConnector(const std::vector<std::string>& servers,
                                                      std::chrono::milliseconds session_timeout) {
  ClientOptions o;
  o.session_timeout = session_timeout;
  o.connect_budget = kAttemptBudget;
  o.dial = DialStore;
  o.log = Log;
  auto c = ZkConn::Connect(servers, std::move(o));
  if (!c) return Fail(c.error());
  return std::shared_ptr<Conn>(std::move(*c));
}

std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

Err initzNode(Conn& conn, const std::vector<ACL>& acl, const std::string& path,
              std::string_view data) {
  auto found = conn.Exists(path);
  if (!found) return found.error();
  if (found->found) return nullptr;
  auto created = conn.Create(path, data, 0, acl);
  return created ? nullptr : created.error();
}

// The connection attempts with their pauses, authentication and the base nodes: the new
// connection with its access list.
platform::Result<Shared> Attempts(const std::string& uri, const std::vector<std::string>& servers,
                                  const DigestCredential& digest) {
  const ConnectHooks hooks = TheHooks().Get();
  Connector connect = hooks.connector;
  std::function<void(std::chrono::milliseconds)> pause = hooks.pause;
  if (!connect) connect = RealConnector;
  if (!pause) pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  std::shared_ptr<Conn> conn;
  Err last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto c = connect(servers, kSessionTimeout);
    if (c) {
      conn = std::move(*c);
      break;
    }
    last = c.error();
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpInit, last}.Debugf(
        "Unable to connect to ZK %s: %v", uri, last);
    pause(kPause);
  }
  if (!conn) return Fail(last);
  std::vector<ACL> acl{DigestACL(kPermAll, digest.user, digest.password)};
  Err err = conn->AddAuth("digest", digest.user + ":" + digest.password);
  const std::string root(kRootNode), product(kProductNode), config(kConfigNode);
  const std::pair<std::string, std::string_view> base[] = {
      {root, ""},
      {product, ""},
      {config, ""},
      {kLogLevelNode, "error"},
      {config + "/recovery", ""},
      {config + "/mediavolume", ""},
      {kMediaPathNode, ""},
      {kMediaServerNode, ""},
  };
  for (const auto& [path, data] : base) {
    if (err) break;
    err = initzNode(*conn, acl, path, data);
  }
  if (err) {
    conn->Close();
    return Fail(err);
  }
  return Shared{std::move(conn), std::move(acl)};
}

// A port as addresses are dialled: decimal digits only, 1 to 65535 (the resolver would wrap
// 119315 to 53779 and read a port past 2^64 as something else again).
bool ValidPort(std::string_view port) {
  if (port.empty() || port.find_first_not_of("0123456789") != port.npos) return false;
  unsigned n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  return ec == std::errc() && end == port.data() + port.size() && n >= 1 && n <= 65535;
}

// Every address of the list that names a port names one that can be dialled; an address without
// a port gets the client's default, and one that cannot be split is left to fail at its dial.
Err CheckPorts(const std::vector<std::string>& servers) {
  for (const std::string& address : servers) {
    if (address.find(':') == std::string::npos) continue;
    auto hp = platform::SplitHostPort(address);
    if (!hp || ValidPort(hp->second)) continue;
    return vxterr::New(
        vxterr::ErrConfigReadFailed, "Invalid ZK details",
        platform::Errorf("invalid coordination-store address %q: port %q is not a number from 1 "
                         "to 65535",
                         address, hp->second));
  }
  return nullptr;
}

// A new session to the address list uri: its ports checked, the digest credential read, then
// the attempts.
platform::Result<Shared> Open(const std::string& uri) {
  const std::vector<std::string> servers = SplitComma(uri);
  if (Err e = CheckPorts(servers)) return Fail(e);
  auto digest = ReadDigestCredential();
  if (!digest) return Fail(digest.error());
  return Attempts(uri, servers, *digest);
}

}  // namespace

struct RequestConnection::State {
  std::string uri;
  std::shared_ptr<Conn> conn;
  std::vector<ACL> acl;
  Err failed;  // the failure of its attempt sequence, which later calls take at once
};

namespace {

// The RequestConnection of this thread, when one lives.
thread_local RequestConnection::State* request_connection = nullptr;

platform::Result<Shared> RequestConnectionOf(RequestConnection::State& r) {
  if (r.conn) return Shared{r.conn, r.acl};
  if (r.failed) return Fail(r.failed);
  if (r.uri.empty()) {
    r.failed = vxterr::New(vxterr::ErrConfigReadFailed, "Invalid ZK details");
    return Fail(r.failed);
  }
  auto opened = Open(r.uri);
  if (!opened) {
    r.failed = opened.error();
    return Fail(r.failed);
  }
  r.conn = opened->conn;
  r.acl = opened->acl;
  return opened;
}

// InitQZK with the attempts lock held; arrived is when the caller asked for the connection.
Err InitLocked(SharedState& s, Clock::time_point arrived) {
  const std::string uri = platform::GetEnv("ZK_URI");
  {
    std::lock_guard lock(s.mu);
    if (s.conn) return nullptr;
    if (uri.empty()) return vxterr::New(vxterr::ErrConfigReadFailed, "Invalid ZK details");
    // A sequence for the same addresses failed after this caller arrived: the caller waited for
    // it, and a sequence of its own would only repeat it.
    for (const Failed& f : s.failed) {
      if (f.uri == uri && f.ended > arrived) return f.err;
    }
  }
  auto opened = Open(uri);
  Err err = opened ? nullptr : opened.error();
  std::lock_guard lock(s.mu);
  if (opened) {
    s.conn = std::move(opened->conn);
    s.acl = std::move(opened->acl);
    s.uri = uri;
  }
  std::erase_if(s.failed, [&](const Failed& f) { return f.uri == uri; });
  if (err) {
    s.failed.push_back(Failed{uri, err, Clock::now()});
    if (s.failed.size() > kFailuresKept) s.failed.pop_front();
  }
  return err;
}

Err initConfigParam(const Shared& sh, std::string_view name, std::string_view default_value) {
  return initzNode(*sh.conn, sh.acl, std::string(kConfigNode) + "/" + std::string(name),
                   default_value);
}

void Follow(std::shared_ptr<platform::Channel<std::string>> changes, std::shared_ptr<Watch> watch) {
  for (;;) {
    watch->Wait();
    auto sh = Connection();
    if (!sh) return;
    auto got = sh->conn->GetW(kLogLevelNode);
    if (!got) return;
    watch = got->watch;
    changes->Send(std::move(got->data));
  }
}

}  // namespace

const std::vector<ParamRow>& ParamTable() {
  static const std::vector<ParamRow> table = {
      {"loglevel", "error"},
      {"throttleenabled", "false"},
      {"throttleduration", "60"},
      {"throttlefilelimit", "100"},
      {"dbuser", ""},
      {"dburi", ""},
      {"dbsecure", "no"},
      {"dbclientca", ""},
      {"dbclientcert", ""},
      {"dbclientkey", ""},
      {"dbconnparam", ""},
      {"osuri", ""},
      {"ossecuremode", "yes"},
      {"esuri", ""},
      {"essecuremode", "yes"},
      {"zkuri", ""},
      {"kafkauri", ""},
      {"kafkasecuremode", "yes"},
      {"clusterenabled", "no"},
      {"cbvprefix", "_CBV"},
      {"qelkey", ""},
      {"ldapadmin", ""},
      {"ldapserverctx", ""},
      {"ldaphost", ""},
      {"db_cred", ""},
      {"domainnames", ""},
      {"hostaddress", ""},
      {"rsa", ""},
  };
  return table;
}

std::optional<ParamRow> IsValidParamName(std::string_view name) {
  const std::string lower = platform::ToLower(name);
  for (const ParamRow& row : ParamTable()) {
    if (row.name == lower) return row;
  }
  return std::nullopt;
}

ConnectScope::ConnectScope() {
  if (scope_depth++ == 0) scope_start = Clock::now();
}

ConnectScope::~ConnectScope() { --scope_depth; }

void SetConnectHooks(ConnectHooks hooks) { TheHooks().Set(std::move(hooks)); }

Err InitQZK() {
  SharedState& s = State();
  const Clock::time_point arrived = Arrival();
  std::lock_guard attempts(s.attempts);
  return InitLocked(s, arrived);
}

void Reset() {
  SharedState& s = State();
  std::lock_guard attempts(s.attempts);
  std::lock_guard lock(s.mu);
  if (s.conn) s.conn->Close();
  s.conn.reset();
  s.acl.clear();
  s.uri.clear();
}

std::optional<std::string> SharedConnectionAddresses() {
  SharedState& s = State();
  std::lock_guard lock(s.mu);
  if (!s.conn) return std::nullopt;
  return s.uri;
}

RequestConnection::RequestConnection(std::string uri)
    : state_(new State{std::move(uri), nullptr, {}, nullptr}), outer_(request_connection) {
  request_connection = state_;
}

RequestConnection::~RequestConnection() {
  request_connection = outer_;
  if (state_->conn) state_->conn->Close();
  delete state_;
}

platform::Result<Shared> Connection() {
  if (request_connection) return RequestConnectionOf(*request_connection);
  SharedState& s = State();
  const Clock::time_point arrived = Arrival();
  {
    std::lock_guard lock(s.mu);
    if (s.conn) return Shared{s.conn, s.acl};
  }
  std::lock_guard attempts(s.attempts);
  if (Err e = InitLocked(s, arrived)) return Fail(e);
  std::lock_guard lock(s.mu);
  return Shared{s.conn, s.acl};
}

platform::Result<std::string> GetConfigParam(std::string_view name) {
  auto sh = Connection();
  if (!sh) return Fail(sh.error());
  auto row = IsValidParamName(name);
  if (!row) return Fail(platform::NewError("Invalid config parameter"));
  if (Err e = initConfigParam(*sh, row->name, row->default_value)) return Fail(e);
  auto got = sh->conn->Get(std::string(kConfigNode) + "/" + std::string(row->name));
  if (!got) return Fail(got.error());
  return std::move(got->data);
}

namespace {

// The write of a parameter (made with its default when missing), on the version it has now.
platform::Result<Op> ParamWrite(const Shared& sh, std::string_view name, std::string_view value) {
  auto row = IsValidParamName(name);
  if (!row) return Fail(platform::NewError("Invalid config parameter"));
  if (Err e = initConfigParam(sh, row->name, row->default_value)) return Fail(e);
  std::string path = std::string(kConfigNode) + "/" + std::string(row->name);
  auto found = sh.conn->Exists(path);
  if (!found) return Fail(found.error());
  return Op::SetData(std::move(path), std::string(value), found->stat.version);
}

}  // namespace

Err SetConfigParam(std::string_view name, std::string_view value) {
  auto sh = Connection();
  if (!sh) return sh.error();
  auto op = ParamWrite(*sh, name, value);
  if (!op) return op.error();
  auto set = sh->conn->Set(op->path, op->data, op->version);
  return set ? nullptr : set.error();
}

Err SetConfigParams(const std::vector<std::pair<std::string_view, std::string_view>>& params) {
  if (params.empty()) return nullptr;
  if (params.size() == 1) return SetConfigParam(params[0].first, params[0].second);
  auto sh = Connection();
  if (!sh) return sh.error();
  std::vector<Op> ops;
  for (const auto& [name, value] : params) {
    auto op = ParamWrite(*sh, name, value);
    if (!op) return op.error();
    ops.push_back(std::move(*op));
  }
  auto done = sh->conn->Multi(ops);
  return done ? nullptr : done.error();
}

Err SetMediaVolume(std::string_view prefix_path, std::string_view server_name) {
  std::lock_guard media(MediaMu());
  auto sh = Connection();
  if (!sh) return sh.error();
  auto paths = sh->conn->Get(kMediaPathNode);
  if (!paths) return paths.error();
  auto servers = sh->conn->Get(kMediaServerNode);
  if (!servers) return servers.error();
  // Both lists change together or not at all, each conditional on its own version, so the
  // entries stay aligned even against another process appending at the same time.
  auto done = sh->conn->Multi({
      Op::SetData(kMediaPathNode, paths->data + "," + std::string(prefix_path),
                  paths->stat.version),
      Op::SetData(kMediaServerNode, servers->data + "," + std::string(server_name),
                  servers->stat.version),
  });
  return done ? nullptr : done.error();
}

platform::Result<MediaVolumes> GetMediaVolume() {
  auto sh = Connection();
  if (!sh) return Fail(sh.error());
  auto paths = sh->conn->Get(kMediaPathNode);
  if (!paths) return Fail(paths.error());
  auto servers = sh->conn->Get(kMediaServerNode);
  if (!servers) return Fail(servers.error());
  return MediaVolumes{std::move(paths->data), std::move(servers->data)};
}

platform::Result<qlog::StoredLevel> GetLogLevelW() {
  auto sh = Connection();
  if (!sh) return Fail(sh.error());
  auto got = sh->conn->GetW(kLogLevelNode);
  if (!got) return Fail(got.error());
  auto changes = std::make_shared<platform::Channel<std::string>>();
  std::thread(Follow, changes, got->watch).detach();
  return qlog::StoredLevel{std::move(got->data), changes};
}

}  // namespace qzk
