/*
 * Changes the LDAP configuration everywhere it is kept: as an attribute in the directory, in the
 * configuration store, in the database and in this process's memory. UpdateLdapConfig overlays the
 * given values on the stored configuration and passes through those places in that order, after
 * probing a new host and writing the agent records. The first failure ends the run and what was
 * written before it stays. The trust pool, TLS options and working configuration live in one
 * shared state: dial reads it under a shared lock, while SetCAcertTLS and updateGlobAuthConf
 * change it under an exclusive one.
 */
#include "microservices/auth/api/arest/arest.h"

#include <mutex>
#include <shared_mutex>

#include "microservices/auth/api/arest/directory_state.h"
#include "microservices/common/crypt/crypt.h"
#include "shared/platform/json/json.h"
#include "shared/platform/net/http_client.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/platform/text/format.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/agent.h"
#include "shared/qzk/datascale.h"
#include "shared/qzk/qzk.h"
#include "shared/tlscipher/tlscipher.h"
#include "shared/vxterr/error.h"

namespace arest {

detail::State& detail::TheState() {
  // Allocated once and never freed, so threads still running while the process exits can go on
  // using the state and its lock.
  static State* s = new State;
  return *s;
}

namespace {

using detail::State;
using detail::TheState;
using platform::Err;
using platform::Fail;

qlog::LogFields Log(std::string_view module, std::string_view op, Err err = nullptr) {
  return qlog::LogFields{std::string(module), std::string(op), std::move(err)};
}

qlog::LogFields AuthModify(Err err = nullptr) {
  return Log(qlog::kModAuth, qlog::kOpModify, std::move(err));
}

// The trust pool of the directory connections: SetCAcertTLS's, or the host's bundle. The
// caller holds the state's lock.
qldap::TrustPool PoolLocked(const State& s) {
  // The result is a copy, usable after the lock is released. Without a pool of its own the state
  // has the host bundle read again on each call, so a changed bundle counts from the next
  // connection; an unreadable one gives an empty pool.
  if (s.pool) return *s.pool;
  auto bundle = platform::ReadFile(platform::HostPath(platform::kSystemCABundle));
  return bundle ? qldap::TrustPool::FromPEM(*bundle) : qldap::TrustPool();
}

// An error that carries no vxterr code matches none, so callers can pass plain errors too.
bool IsCode(const Err& err, const vxterr::ErrorCodeT& code) {
  const vxterr::Error* e = vxterr::AsError(err);
  return e && e->Code() == code;
}

// What every return of UpdateLdapConfig goes through.
Err Finish(Err err) {
  if (!err) {
    qlog::Info("Successfully updated LDAP config.");
    return nullptr;
  }
  // An error without a code, such as one from the configuration store, is wrapped as
  // ErrInternalError. Access denied gets a fixed text without its cause, so the caller doesn't see
  // which entry refused. Other coded errors pass unchanged.
  const vxterr::Error* coded = vxterr::AsError(err);
  if (!coded) {
    err = vxterr::New(vxterr::ErrInternalError, "Failed to update LDAP config", err);
  } else if (coded->Code() == vxterr::ErrAccessDenied) {
    err = vxterr::New(vxterr::ErrAccessDenied,
                      "Failed to configure, user doesn't have sufficient rights");
  }
  qlog::Error(err);
  return err;
}

// The default agent settings for the configuration server address; only whether agents are
// enabled survives from an existing record.
qzk::AgtSpecInfo DefaultAgent(const std::string& address,
                              const qzk::Lookup<qzk::AgtSpecInfo>& existing) {
  qzk::AgtSpecInfo a;
  a.Version = 2;
  a.GatewayServers = std::vector<std::string>{address};
  // An existing "no" stays "no"; without a record agents start enabled.
  a.AgentsIsEnabled = existing.found ? existing.record.AgentsIsEnabled : "yes";
  a.AgtPort = "8000";
  a.LogLvl = "Error";
  a.Throttleenabled = "no";
  a.Throttleduration = 60;
  a.Throttlefilelimit = 60;
  a.IsOfflineModeActive = "no";
  return a;
}

// The agent records and the data-scale node for a configuration server address.
Err WriteAgentRecords(const std::string& address) {
  auto global = qzk::GetAgtGlobalInfo();
  if (!global) {
    Log(qlog::kModArest, qlog::kOpModify, global.error())
        .Errorf("Error while getting global agent configuration to config store");
    return global.error();
  }
  // A missing record is not an error. The global record is written only when absent, unlike the
  // default agent record below, which is rewritten on every call.
  if (!global->found) {
    if (Err err = qzk::SetAgtGlobalInfo({2, "", "no"})) {
      Log(qlog::kModArest, qlog::kOpModify, err)
          .Errorf("Error while setting global agent configuration to config store");
      return err;
    }
  }
  // Read before the write below, because DefaultAgent carries the enabled flag over from this
  // record.
  auto agent = qzk::GetDefaultAgtInfo();
  if (!agent) {
    Log(qlog::kModArest, qlog::kOpAgentInfo, agent.error())
        .Errorf("Error while getting global agent specific configuration to config store");
    return agent.error();
  }
  if (Err err = qzk::SetAgtInfobyName("agtdefaultinfo", DefaultAgent(address, *agent))) {
    Log(qlog::kModArest, qlog::kOpAgentInfo, err)
        .Errorf("Error while setting scan defaultguration to config store");
    return err;
  }
  // Written on every call without looking at an existing scan configuration.
  if (Err err = qzk::qzkSetScanConfig("scnrdefaultinfo", {1, "", "no", {"none", "", "", ""}})) {
    Log(qlog::kModArest, qlog::kOpAgentInfo, err)
        .Errorf("Error while setting default scan configuration to config store");
    return err;
  }
  if (Err err = qzk::SetQelServerIp(address)) {
    Log(qlog::kModArest, qlog::kOpAgentInfo, err)
        .Errorf("Error while setting qel server ip to config store");
    return err;
  }
  return nullptr;
}

// What Update does after the directory write. With err set the flags don't count; changed says
// whether anything is saved at all, and write_context whether the context parameter is saved too.
struct Outcome {
  Err err;
  bool changed = false;
  bool write_context = false;
};

// Puts the attribute document where the configuration says; the working configuration's
// ServerContext follows a move or a new context.
Outcome PublishAttribute(const std::shared_ptr<qldap::Conn>& conn, adb::LDAPConfig& working,
                         const adb::LDAPConfig& given) {
  // Built from the working configuration, so Update must have put a newly given server address
  // there before this call.
  const std::string doc = platform::JsonEncode(QuilContextInfo{{working.ConfigServer}});
  const std::string attr(kQelHostAttribute);
  const std::string old = working.ServerContext;
  const std::string& target = given.ServerContext;
  // A move takes three writes. With "o=a" stored and "o=b" given, the attribute is added to o=a,
  // set on o=b and then deleted from o=a. The add comes first to find out, before o=b is touched,
  // whether the administrator may write to o=a.
  if (!target.empty() && !old.empty() && target != old) {
    // The context moves: the old one normally carries the attribute already, so a failed add
    // there only matters when the administrator may not write it.
    Err added = WriteToQuilContext(kAddAttribute, old, attr, doc, conn);
    if (IsCode(added, vxterr::ErrAccessDenied)) {
      AuthModify(added).Errorf("Failed to configure: User has insufficient rights on : %v", old);
      return {added};
    }
    if (!added) {
      AuthModify().Warnf("Previous context %v in Quil didn't have the attribute set: %v", old,
                         added);
    }
    // The new context is written before the old one is cleared, so a failure here doesn't take the
    // attribute away from the old context.
    if (Err err = WriteToQuilContext(kReplaceAttribute, target, attr, doc, conn)) {
      AuthModify(err).Errorf("Failed to update context:%v in Quil: %v", target, err);
      return {err};
    }
    // An old context that no longer exists has nothing left to remove.
    Err removed = WriteToQuilContext(kDeleteAttribute, old, attr, "", conn);
    if (removed && !IsCode(removed, vxterr::ErrInvalidDN)) {
      AuthModify(removed).Errorf("Failed to configure:remove qelinfo from %v in Quil: %v", old,
                                 removed);
      return {removed};
    }
    working.ServerContext = target;
    return {nullptr, true, true};
  }
  // No move: the context is unchanged or the first one, or only the server address is new. With
  // just a server given, the attribute is replaced in the stored context, and write_context stays
  // false because there is no new context to save.
  if (!target.empty() || !given.ConfigServer.empty()) {
    if (!target.empty()) working.ServerContext = target;
    if (Err err = WriteToQuilContext(kReplaceAttribute, working.ServerContext, attr, doc, conn)) {
      AuthModify(err).Debugf("Failed to update context:%v in Quil: %v", working.ServerContext, err);
      return {err};
    }
    AuthModify().Infof("Successfully updated server context :%v in Quil with qelhost-info: %v ",
                       working.ServerContext, doc);
    return {nullptr, true, !target.empty()};
  }
  // Neither: the attribute is only made sure of; an existing one keeps its value.
  Err added = WriteToQuilContext(kAddAttribute, working.ServerContext, attr, doc, conn);
  // The add also fails when the directory already holds the value. mapLdapErrCode has no code of
  // its own for that, so only access denied is treated as a failure.
  if (IsCode(added, vxterr::ErrAccessDenied)) {
    AuthModify(added).Errorf("Failed to configure: User has insufficient rights");
    return {added};
  }
  if (!added) {
    AuthModify().Warnf("The server context %v didn't already have the qelhost configured",
                       working.ServerContext);
  }
  // A new host alone still has to be saved. With nothing given, changed is false and Update
  // reports success without writing to the store or the database.
  return {nullptr, !given.Host.empty(), false};
}

Err Update(const std::shared_ptr<qldap::Conn>& conn, const adb::LDAPConfig& given) {
  auto stored = adb::Instance().GetLdapConfigDB();
  if (!stored) return stored.error();
  // Without a stored row the work starts from a blank configuration. Only host, server address and
  // context are taken from the given one; the proxy and login settings keep their stored values.
  adb::LDAPConfig working = stored->value_or(adb::LDAPConfig{});
  if (!given.Host.empty()) {
    // Tries the new host before anything is written. The connection is closed at once, since the
    // directory writes go over the caller's conn.
    auto probe = dial(given.Host);
    if (!probe) {
      return vxterr::New(vxterr::ErrInputError,
                         "Couldn't connect to specified ldap host:" + given.Host);
    }
    (*probe)->Close();
    working.Host = given.Host;
  }
  if (!given.ConfigServer.empty()) {
    // This has to precede PublishAttribute, which puts working.ConfigServer into the attribute.
    // The agent records stay written even if the directory then refuses the change.
    const std::string address = ConfigServerAddress(given.ConfigServer);
    if (Err err = WriteAgentRecords(address)) return err;
    working.ConfigServer = address;
  }
  Outcome out = PublishAttribute(conn, working, given);
  if (out.err) return out.err;
  if (!out.changed) return nullptr;
  AuthModify().Debugf("LDAPConfig: %v", working);
  if (!given.Host.empty()) {
    if (Err err = qzk::SetConfigParam("ldaphost", given.Host)) {
      Err coded = vxterr::New(vxterr::ErrConfigWriteFailed, "Failed to set host to ZK", err);
      Log(qlog::kModArest, qlog::kOpModify, coded).Error(coded);
      return coded;
    }
  }
  if (out.write_context) {
    if (Err err = qzk::SetConfigParam("ldapserverctx", given.ServerContext)) {
      Err coded = vxterr::New(vxterr::ErrConfigWriteFailed, "Failed to set serverctx to ZK", err);
      Log(qlog::kModArest, qlog::kOpModify, coded).Error(coded);
      return coded;
    }
  }
  // The database comes before the memory copy, so a failed write leaves this process on its
  // previous configuration.
  if (Err err = adb::Instance().UpdateLdapConfigDB(working)) return err;
  return updateGlobAuthConf(working);
}

// The directory time-out: 60 s, or a shorter one that a run under a host root names.
std::chrono::milliseconds DirectoryTimeout() {
  return platform::HostRootShorterTime(kDirectoryTimeoutEnv, qldap::kTimeout);
}

}  // namespace

std::string ConfigServerAddress(std::string_view server) {
  std::string out(server);
  // "cfg1" gets the default port appended, while "cfg1:9000" stays as it is: a colon anywhere
  // counts as a port already given.
  if (out.find(':') == std::string::npos) out += ":" + std::string(kConfigServerPort);
  return out;
}

Err SetCAcertTLS(std::string_view ca_file) {
  const std::string path(ca_file);
  // Reading and parsing happen before the lock, so connections being set up wait only for the
  // swap. A failed read leaves the earlier pool in use.
  auto ca = platform::ReadNamedFile(path);
  if (!ca) {
    AuthModify(ca.error()).Errorf("Failed to read CA certificate %s, err : %v", path, ca.error());
    return ca.error();
  }
  qldap::TrustPool pool = qldap::TrustPool::FromPEM(*ca);
  std::unique_lock lock(TheState().mu);
  TheState().pool = std::move(pool);
  return nullptr;
}

qldap::DialOptions DirectoryDialOptions(qldap::TrustPool pool, std::string_view host) {
  qldap::DialOptions options;
  options.pool = std::move(pool);
  // The name without its port: "ldap1:636" gives "ldap1". Without a colon find returns npos and
  // substr takes the whole text.
  options.server_name = std::string(host.substr(0, host.find(':')));
  options.min_version = tlscipher::GetMinVersion("server");
  options.max_version = tlscipher::GetMaxVersion("server");
  options.timeout = DirectoryTimeout();
  return options;
}

platform::Result<std::shared_ptr<qldap::Conn>> dial(std::string_view host) {
  qldap::DialOptions options;
  {
    // The lock covers only the building of the options. Connecting happens after its release, so a
    // slow server can't hold up a change of the shared state.
    std::shared_lock lock(TheState().mu);
    options = DirectoryDialOptions(PoolLocked(TheState()), host);
  }
  auto conn = qldap::Dial(host, options);
  auto log = Log(qlog::kModAuth, qlog::kOpLdapConnection);
  if (!conn) {
    Err err =
        vxterr::New(vxterr::ErrInternalError, "Failed to connect to ldap server", conn.error());
    log.Debug(err);
    return Fail(err);
  }
  log.Debugf("LDAP connection succeeded");
  return conn;
}

vxterr::ErrorCodeT mapLdapErrCode(const platform::Err& err) {
  switch (qldap::ResultCode(err)) {
    case qldap::kNetworkError:
      // One result code covers several network failures, and only the text tells a closed
      // connection apart. That case asks for a new login, so this test depends on the wording of
      // the error.
      if (err->Error().find("connection closed") != std::string::npos)
        return vxterr::ErrReloginRequired;
      return vxterr::ErrInternalError;
    case qldap::kNoSuchObject:
      return vxterr::ErrInvalidDN;
    case qldap::kInsufficientAccessRights:
      return vxterr::ErrAccessDenied;
    default:
      return vxterr::ErrInternalError;
  }
}

// Turns one change of one attribute into an LDAP modify and gives a failure a vxterr code, on
// which PublishAttribute bases its decisions. An op that is neither add nor delete is taken as
// replace.
Err WriteToQuilContext(int op, std::string_view dn, std::string_view attribute,
                       std::string_view value, const std::shared_ptr<qldap::Conn>& conn) {
  qldap::Modification change;
  change.attribute = std::string(attribute);
  if (op == kAddAttribute) {
    change.op = qldap::Modification::Op::kAdd;
    change.values = {std::string(value)};
  } else if (op == kDeleteAttribute) {
    // No values are set, which in LDAP removes the whole attribute; the value argument is ignored.
    change.op = qldap::Modification::Op::kDelete;
  } else {
    // In LDAP a replace also creates the attribute when it is missing, so a new context needs no
    // add first.
    change.op = qldap::Modification::Op::kReplace;
    change.values = {std::string(value)};
  }
  // A null connection becomes a network error and takes the same path as one the server reported.
  Err err = conn ? conn->Modify(dn, {change})
                 : qldap::NewLdapError(qldap::kNetworkError, qldap::kConnectionClosed);
  if (!err) return nullptr;
  if (op == kAddAttribute) {
    Log(qlog::kModAuth, qlog::kOpCreate, err)
        .Debugf("Failed to add qel information to Quillhaven %v\n", err);
  } else if (op == kDeleteAttribute) {
    Log(qlog::kModAuth, qlog::kOpDelete, err)
        .Debugf("Failed to delete qel information to Quillhaven, entry:%v, err: %v\n", dn, err);
  } else {
    AuthModify(err).Debugf("Failed to update entry:%v, err:%v\n", dn, err);
  }
  return vxterr::New(mapLdapErrCode(err), platform::Sprintf("Failed to update %v ", dn), err);
}

Err UpdateLdapConfig(const std::shared_ptr<qldap::Conn>& conn, const adb::LDAPConfig& config) {
  return Finish(Update(conn, config));
}

Err updateGlobAuthConf(const adb::LDAPConfig& config) {
  // Decrypted before the state's lock is taken: the key material has a lock of its own, which a
  // workflow may hold while it reads this state.
  std::optional<std::string> cred;
  // A credential that can't be decrypted is logged but doesn't fail the update: cred stays unset
  // and the rest of the configuration is still applied.
  if (!config.ProxyCred.empty()) {
    auto plain = qcrypt::GenericCrypt{}.DecryptWithQELEncKeyStr(config.ProxyCred);
    if (!plain) {
      AuthModify(plain.error()).Errorf("Failure to decrypt proxy cred, err : %v", plain.error());
    } else {
      cred = std::move(*plain);
      AuthModify().Debugf("Successfully decrypted proxy cred, global ldapconfig");
    }
  } else {
    AuthModify().Infof("No proxy cred configured");
  }
  adb::LDAPConfig copy = config;
  // The encrypted blob is kept out of both the log and the shared configuration; the state holds
  // the decrypted credential in proxy_cred instead.
  copy.ProxyCred.clear();
  AuthModify().Debugf("glob conf : %v", copy);
  State& s = TheState();
  std::unique_lock lock(s.mu);
  // With no credential given or a failed decryption, the state keeps the one it had.
  if (cred) s.proxy_cred = std::move(*cred);
  // Uses copy.Host, so it must come before copy is moved away. The exclusive lock is already held
  // here, which is why PoolLocked is called directly; calling dial would lock the same mutex
  // again.
  s.tls = DirectoryDialOptions(PoolLocked(s), copy.Host);
  s.config = std::move(copy);
  return nullptr;
}

}  // namespace arest
