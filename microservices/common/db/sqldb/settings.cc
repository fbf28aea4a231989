/*
 * Turns the stored database settings into what the pool needs to connect. Credentials come from
 * the environment or from qzk, the form of the address decides the dialect, and Build checks
 * address and extra parameters item by item into a ConnConfig. For MySQL over TLS the config
 * carries just a profile name; RegisterCustomTLS checks the certificate files and stores the
 * profile under that name in a map guarded by a mutex. Failed lookups of settings are logged here
 * and also returned.
 */
#include "microservices/common/db/sqldb/settings.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

#include "microservices/common/db/sqldb/hooks.h"
#include "microservices/common/db/sqldb/stored_creds.h"
#include "shared/platform/net/keypair.h"
#include "shared/platform/net/tls_client.h"
#include "shared/platform/os/env.h"
#include "shared/platform/os/os.h"
#include "shared/platform/text/format.h"
#include "shared/platform/text/strings.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/qzk.h"
#include "shared/tlscipher/tlscipher.h"
#include "shared/vxterr/codes.h"
#include "shared/vxterr/error.h"

namespace sqldb {

// A colon anywhere means MySQL: "db:3306" is MySQL and "server=db;port=1433" is MS SQL.
// UsesTLSProfile tests for the same colon, so the two must change together.
DatastoreType DialectOf(std::string_view address) {
  return address.find(':') == std::string_view::npos ? kMsSql : kMySQL;
}

std::string getDriverName(DatastoreType dialect) { return dialect == kMsSql ? "mssql" : "mysql"; }

std::string getCreateDBQuery(DatastoreType dialect, std::string_view name) {
  // T-SQL has no IF NOT EXISTS on CREATE DATABASE, so the name is looked up first. Both forms
  // leave an existing database alone.
  if (dialect == kMsSql) {
    return platform::Sprintf(
        "IF NOT EXISTS (SELECT 1 FROM sys.databases WHERE name = N'%s') BEGIN CREATE DATABASE "
        "[%s] END",
        name, name);
  }
  return platform::Sprintf("CREATE DATABASE IF NOT EXISTS %s", name);
}

// Two orders of lookup. Under InQELConfig each field comes from the environment, and from the
// store when it is empty there. Otherwise the store comes first, and a missing address there moves
// all three fields to the environment, so the two sources are not mixed.
platform::Result<DBCreds> GetDBCreds() {
  const qlog::LogFields lf{std::string(qlog::kModDatabase), std::string(qlog::kOpInit)};
  DBCreds c;
  bool failed = false;
  if (stored_creds::InQELConfig()) {
    c.user = platform::GetEnv("DB_USER");
    c.password = platform::GetEnv("DB_PASS");
    c.uri = platform::GetEnv("DB_URI");
    if (c.uri.empty()) {
      auto uri = qzk::GetConfigParam("dburi");
      if (uri) c.uri = *uri;
      // Only a failed lookup counts as failure; a value that is present but empty is accepted. The
      // later lookups are skipped once one has failed.
      failed = !uri;
    }
    if (!failed && c.user.empty()) {
      auto user = qzk::GetConfigParam("dbuser");
      if (user) c.user = *user;
      failed = !user;
    }
    if (!failed && c.password.empty()) {
      auto pass = stored_creds::GetEncryptedFromZK("DB_CRED");
      if (pass) c.password = *pass;
      failed = !pass;
    }
  } else {
    auto uri = qzk::GetConfigParam("dburi");
    // A lookup error and an empty address are treated alike: both mean the store holds no database
    // settings.
    if (!uri || uri->empty()) {
      c.user = platform::GetEnv("DB_USER");
      c.password = platform::GetEnv("DB_PASS");
      c.uri = platform::GetEnv("DB_URI");
      lf.Debugf("Read DB info from env");
      // Returned without a check, so unset variables show up as empty fields and not as an error.
      return c;
    }
    c.uri = *uri;
    auto user = qzk::GetConfigParam("dbuser");
    failed = !user;
    if (user) {
      c.user = *user;
      auto pass = stored_creds::GetEncryptedFromZK("DB_CRED");
      failed = !pass;
      if (pass) c.password = *pass;
    }
    lf.Debugf("Read DB info from ZK");
  }
  if (failed) {
    // The cause of the failed lookup is replaced by this one error code, so callers see the same
    // failure whichever field was missing.
    auto err = vxterr::New(vxterr::ErrInitDBFailed, "Failed to get DB details");
    const qlog::LogFields elf{std::string(qlog::kModEncrypt), std::string(qlog::kOpCrypt), err};
    elf.Errorf("Failed to get DB details");
    return platform::Fail(err);
  }
  return c;
}

std::string fixPath(std::string_view path, std::string_view param) {
  // Paths without the marker are returned as they are, and nothing is written back.
  if (path.find("qel_prefixes") == std::string_view::npos) return std::string(path);
  std::string out;
  static constexpr std::string_view kOld = "qel_prefixes/letc_qel";
  for (std::size_t i = 0; i < path.size();) {
    // Each occurrence is shortened in one pass: "/opt/qel_prefixes/letc_qel/ca.pem" becomes
    // "/opt/qel/ca.pem".
    if (path.substr(i, kOld.size()) == kOld) {
      out += "qel";
      i += kOld.size();
    } else {
      out += path[i++];
    }
  }
  // The corrected path is stored, so the next read needs no change. A failed write is logged and
  // the corrected path is still used.
  if (platform::Err err = qzk::SetConfigParam(param, out)) {
    const qlog::LogFields lf{std::string(qlog::kModQelConfig), std::string(qlog::kOpRead), err};
    lf.Errorf("Error setting %v in zk : %v", param, err);
  }
  return out;
}

// All four parameters are read in order and the first failure ends the call, even when the flag
// turns out not to ask for TLS.
platform::Result<DBSecureInfo> GetDBSecureInfo() {
  struct Step {
    const char* param;
    const char* log;
    std::string DBSecureInfo::*field;
  };
  static constexpr std::array<Step, 4> kSteps = {{
      {"dbsecure", "Error obtaining Db secure flag: %v", &DBSecureInfo::secure},
      {"dbclientca", "Error obtaining Db client CA: %v", &DBSecureInfo::ca},
      {"dbclientcert", "Error obtaining Db client cert: %v", &DBSecureInfo::cert},
      {"dbclientkey", "Error obtaining Db client key: %v", &DBSecureInfo::key},
  }};
  DBSecureInfo info;
  for (const Step& s : kSteps) {
    auto v = qzk::GetConfigParam(s.param);
    if (!v) {
      const qlog::LogFields lf{std::string(qlog::kModQelConfig), std::string(qlog::kOpRead),
                               v.error()};
      lf.Errorf(qlog::FormatString(s.log), v.error());
      return platform::Fail(v.error());
    }
    // The flag is taken as it stands; the other three are file paths and go through fixPath, which
    // may write them back under the same parameter.
    info.*s.field = s.field == &DBSecureInfo::secure ? *v : fixPath(*v, s.param);
  }
  return info;
}

platform::Result<std::string> GetDBConnParam() {
  auto v = qzk::GetConfigParam("dbconnparam");
  if (!v) {
    const qlog::LogFields lf{std::string(qlog::kModDatabase), std::string(qlog::kOpRead),
                             v.error()};
    lf.Errorf("Error reading database conn param: %v", v.error());
  }
  return v;
}

platform::Result<DBInfo> getDBInfo() {
  auto c = GetDBCreds();
  if (!c) return platform::Fail(c.error());
  return DBInfo{DialectOf(c->uri), c->uri, c->user, c->password};
}

namespace {

platform::Result<std::vector<std::string>> Resolve(std::string_view host) {
  // An installed resolver replaces the system lookup completely, failures included.
  if (Resolver resolver = CurrentConnectHooks().resolver) return resolver(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string name(host);
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return platform::Fail(platform::Errorf("lookup %s: %s", name, ::gai_strerror(rc)));
  }
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[NI_MAXHOST];
    // Addresses that cannot be written as numbers are skipped; if none is left, the lookup counts
    // as failed below.
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) ==
        0) {
      out.emplace_back(buf);
    }
  }
  ::freeaddrinfo(res);
  if (out.empty()) return platform::Fail(platform::Errorf("lookup %s: no such host", name));
  return out;
}

// The value after the first "=" of an item, if it has one.
std::optional<std::string> ItemValue(std::string_view item) {
  auto eq = item.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // Later equals signs stay in the value: "a=b=c" gives "b=c". An item ending in "=" gives an
  // empty value, which differs from having none.
  return std::string(item.substr(eq + 1));
}

// Returns at least one item, even for an empty string, so callers may read the first without a
// check. Empty items are kept: "a;;b" gives three.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    out.emplace_back(s.substr(start, pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

}  // namespace

// Rebuilds the address with an IP in place of the host name. For MS SQL the first two items are
// taken by position as server and port, whatever their names, and the result holds just those two.
platform::Result<std::string> switchHostNameWithIp(std::string_view address,
                                                   DatastoreType dialect) {
  std::string host, port;
  if (dialect == kMsSql) {
    auto items = Split(address, ';');
    std::optional<std::string> h = ItemValue(items[0]);
    std::optional<std::string> p = items.size() > 1 ? ItemValue(items[1]) : std::nullopt;
    if (!h || !p) {
      return platform::Fail(platform::NewError(
          "cannot connect by IP address: the database address lacks its server or port item"));
    }
    host = *h;
    port = *p;
  } else {
    auto hp = platform::SplitHostPort(address);
    if (!hp) {
      return platform::Fail(
          platform::NewError("cannot connect by IP address: the database address lacks its port"));
    }
    host = hp->first;
    port = hp->second;
  }
  auto addrs = Resolve(host);
  std::string ip;
  if (addrs) {
    // An address without a colon is IPv4 and is preferred; otherwise the first one found is used.
    auto v4 = std::find_if(addrs->begin(), addrs->end(),
                           [](const std::string& a) { return a.find(':') == std::string::npos; });
    ip = v4 != addrs->end() ? *v4 : addrs->front();
  } else {
    const qlog::LogFields lf{std::string(qlog::kModData), std::string(qlog::kOpInit),
                             addrs.error()};
    lf.Errorf("Unable to resolve the database host of %s, connecting by name: %v", address,
              addrs.error());
    // A failed lookup is not an error here: the address is kept, and the driver gets to resolve
    // the name itself.
    return std::string(address);
  }
  if (dialect == kMsSql) return "server=" + ip + ";port=" + port;
  // An IPv6 address needs brackets so that its own colons are not read as the port separator:
  // "::1" with port 3306 becomes "[::1]:3306".
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + port;
  return ip + ":" + port;
}

namespace {

// The MS SQL driver items a stored address or "dbconnparam" may carry, by lower-case name.
const std::map<std::string, std::string, std::less<>>& KnownItems() {
  static const std::map<std::string, std::string, std::less<>> items = {
      {"app name", "APP"},
      {"workstation id", "WSID"},
      {"applicationintent", "ApplicationIntent"},
      {"serverspn", "ServerSPN"},
      {"packet size", "PacketSize"},
      {"language", "Language"},
  };
  return items;
}

bool IsOneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Numbers of an address are refused when out of range, before anything is dialled: the drivers
// would wrap a port (119315 to 53779) or take an unreadable one as their default.
constexpr char kNotAPort[] = "not a port number from 1 to 65535";
// The longest time-out the drivers take, in seconds.
constexpr std::uint64_t kMaxTimeoutSeconds = 2147483647;

// Applies one item of the address (server and port allowed) or of the extra items.
platform::Err ApplyItem(std::string_view what, std::string_view item, bool address, ConnConfig& c) {
  // Blank items are accepted, so a trailing ";" does no harm.
  if (platform::TrimSpace(item).empty()) return nullptr;
  auto eq = item.find('=');
  if (eq == std::string_view::npos) {
    return platform::Errorf("invalid database %s: an item without \"=\"", what);
  }
  // Names are compared in lower case without outer spaces: " Packet Size = 8192" is read as
  // "packet size" with "8192", and is passed on as PacketSize.
  const std::string name = platform::ToLower(platform::TrimSpace(item.substr(0, eq)));
  const std::string value(platform::TrimSpace(item.substr(eq + 1)));
  auto refuse = [&](std::string_view why) {
    return platform::Errorf("invalid database %s item %q: %s", what, name, why);
  };
  if (IsOneOf(name, {"server", "data source", "address", "addr", "network address"})) {
    if (!address) return refuse("it would change the server");
    c.host = value;
    return nullptr;
  }
  if (name == "port") {
    if (!address) return refuse("it would change the port");
    if (!platform::ParsePort(value)) return refuse(kNotAPort);
    c.port = value;
    return nullptr;
  }
  // These come from Build's own arguments, and a second source for them could contradict the
  // first.
  if (IsOneOf(name, {"user id", "uid", "user", "password", "pwd", "database", "initial catalog"})) {
    return refuse("it would change the user, password or database");
  }
  const std::string lower = platform::ToLower(value);
  if (name == "encrypt") {
    // An item can turn encryption on but not off: values outside this list, "false" among them,
    // are refused even when TLS was not asked for.
    if (IsOneOf(lower, {"true", "yes", "1", "mandatory", "strict"})) {
      c.encrypt = true;
      return nullptr;
    }
    return refuse("it would weaken TLS");
  }
  if (name == "trustservercertificate") {
    // Accepted without setting anything, because it asks for no loosening of the certificate
    // check.
    if (IsOneOf(lower, {"false", "no", "0"})) return nullptr;
    return refuse("it would weaken TLS");
  }
  if (IsOneOf(name, {"certificate", "hostnameincertificate"})) {
    return refuse("it would change how the server certificate is checked");
  }
  if (IsOneOf(name, {"connection timeout", "dial timeout"})) {
    auto seconds = platform::ParseDecimal(value, kMaxTimeoutSeconds);
    if (!seconds) return refuse("not a number of seconds from 0 to 2147483647");
    const auto limit = static_cast<std::chrono::seconds::rep>(*seconds);
    // The shortest non-zero limit wins, whatever the order: 30 and then 10 gives 10, and so does
    // 10 and then 30. A zero is accepted but leaves the limit as it was.
    if (limit > 0 && (c.connect_timeout.count() == 0 || limit < c.connect_timeout.count())) {
      c.connect_timeout = std::chrono::seconds(limit);
    }
    return nullptr;
  }
  auto known = KnownItems().find(name);
  if (known == KnownItems().end()) return refuse("not a known connection parameter");
  c.options.emplace_back(known->second, value);
  return nullptr;
}

// The steps build on each other: the host switch works on the raw address, so it must come before
// the address is split into items. A failure at any step returns before a config is handed out.
platform::Result<ConnConfig> Build(const Builder& b, DatastoreType dialect, std::string_view uri,
                                   std::string_view user, std::string_view password,
                                   std::string_view database, const DBSecureInfo& secure) {
  std::string extra;
  if (b.conn_param) {
    auto p = GetDBConnParam();
    if (!p) {
      const qlog::LogFields lf{std::string(qlog::kModMgmt), std::string(qlog::kOpInit), p.error()};
      lf.Errorf("Error while getting database conn param: %s", p.error());
      return platform::Fail(p.error());
    }
    extra = *p;
  }
  std::string address(uri);
  // Both must agree: the builder has to allow the switch and the environment has to ask for it
  // with exactly "yes".
  if (b.host_switch && platform::GetEnv("CONNECT_DB_USING_IP") == "yes") {
    auto switched = switchHostNameWithIp(address, dialect);
    if (!switched) return platform::Fail(switched.error());
    address = *switched;
  }
  ConnConfig c;
  c.user = user;
  c.password = password;
  c.database = database;
  // Just the exact text "yes" turns TLS on; "Yes" or "true" does not.
  const bool tls = secure.secure == "yes";
  if (dialect == kMsSql) {
    for (const std::string& item : Split(address, ';')) {
      if (platform::Err err = ApplyItem("address", item, true, c)) return platform::Fail(err);
    }
    // Applied after the address and with server and port barred, so the extra parameters cannot
    // send the connection elsewhere.
    for (const std::string& item : Split(extra, ';')) {
      if (platform::Err err = ApplyItem("connection parameter", item, false, c)) {
        return platform::Fail(err);
      }
    }
    // TLS may be asked for by the flag or by an "encrypt" item. Either is enough, and the CA file
    // is set in both cases, which is why this follows both loops.
    if (tls) c.encrypt = true;
    if (c.encrypt) c.ca_file = secure.ca;
    // The form with a database has a dial time-out of 30 s and no overall connection limit.
    return c;
  }
  auto hp = platform::SplitHostPort(address);
  if (!hp) return platform::Fail(platform::NewError("invalid database address: not host:port"));
  if (!platform::ParsePort(hp->second)) {
    return platform::Fail(
        platform::Errorf("invalid database address port %q: %s", hp->second, kNotAPort));
  }
  c.host = hp->first;
  c.port = hp->second;
  // Only the name goes into the config; the files and versions are in the profile that
  // RegisterCustomTLS stores under it.
  if (tls) c.tls_profile = kTLSProfileName;
  return c;
}

// Guards profiles, which threads registering and looking up may reach at the same time.
std::mutex profiles_mu;
std::map<std::string, TLSProfile, std::less<>> profiles;

}  // namespace

platform::Result<ConnConfig> getConnectionString(const Builder& b, DatastoreType dialect,
                                                 std::string_view uri, std::string_view user,
                                                 std::string_view password,
                                                 const DBSecureInfo& secure) {
  // The empty database name gives a config that selects no database; getDBConnectionString is the
  // form that names one.
  return Build(b, dialect, uri, user, password, "", secure);
}

platform::Result<ConnConfig> getDBConnectionString(const Builder& b, DatastoreType dialect,
                                                   std::string_view uri, std::string_view user,
                                                   std::string_view password,
                                                   std::string_view database,
                                                   const DBSecureInfo& secure) {
  return Build(b, dialect, uri, user, password, database, secure);
}

// Tells whether the config for this address will carry the TLS profile name, and so whether
// RegisterCustomTLS has to run. It is false for MS SQL, which takes its CA file directly.
bool UsesTLSProfile(const DBSecureInfo& secure, std::string_view uri) {
  return secure.secure == "yes" && uri.find(':') != std::string_view::npos;
}

// The CA file must hold at least one certificate and the client certificate and key must load as a
// pair before anything is stored. A failure therefore leaves an earlier profile in place, and a
// success replaces it.
platform::Result<TLSProfile> RegisterCustomTLS(const DBSecureInfo& secure) {
  const qlog::LogFields lf{std::string(qlog::kModEncrypt), std::string(qlog::kOpCrypt)};
  auto ca = platform::ReadNamedFile(secure.ca);
  if (!ca) {
    lf.Errorf("Unable to read Database CA cert - err:%v", ca.error());
    return platform::Fail(ca.error());
  }
  if (platform::CountPemCertificates(*ca) == 0) {
    lf.Errorf("Failed to Append certs from pem");
    return platform::Fail(platform::NewError("Failed to Append certs from pem"));
  }
  if (platform::Err err = platform::LoadX509KeyPair(secure.cert, secure.key)) {
    lf.Errorf("Unable to Load DB client cert and client key - err:%v", err);
    return platform::Fail(err);
  }
  TLSProfile p;
  p.ca_file = secure.ca;
  p.cert_file = secure.cert;
  p.key_file = secure.key;
  p.min_version = tlscipher::GetMinVersion("server");
  p.max_version = tlscipher::GetMaxVersion("server");
  // Follows the variable that Build reads for the host switch: host verification is on unless
  // connecting by IP was asked for with "yes".
  p.verify_host = platform::GetEnv("CONNECT_DB_USING_IP") != "yes";
  {
    std::lock_guard lock(profiles_mu);
    profiles[kTLSProfileName] = p;
  }
  return p;
}

std::optional<TLSProfile> RegisteredTLSProfile(std::string_view name) {
  std::lock_guard lock(profiles_mu);
  auto it = profiles.find(name);
  if (it == profiles.end()) return std::nullopt;
  // A copy, so the caller can use it without the lock while another thread registers a new
  // profile.
  return it->second;
}

// At most 150 connections are open at once, at most 10 of them are kept idle, and each is retired
// after five minutes. A pool already limited to fewer than 10 open would cut the idle limit to
// that number, as the open limit is raised last.
void ApplyPoolLimits(Db& db) {
  db.SetConnMaxLifetime(std::chrono::seconds(300));
  db.SetMaxIdleConns(10);
  db.SetMaxOpenConns(150);
}

}  // namespace sqldb
