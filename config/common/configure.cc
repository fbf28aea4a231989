/*
 * Applies one whole-configuration request from value check to stored settings. UpdateALL refuses
 * unusable values, takes the configuration lock, fills the environment and probes the named
 * dependencies and the directory login. Only then does KeysAndPassword touch certificate files,
 * keys and the database password; the database settings follow, then AuthAndDirectory, and last
 * the host file and the remaining parameters. The order matters because later steps use what
 * earlier ones stored, and a failing step leaves the earlier ones in place. Steps that others
 * depend on return their first error, while parameter and host-file writes only raise a shared
 * failure flag.
 */
#include "config/common/configure.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "config/common/certs.h"
#include "config/common/checks.h"
#include "config/common/login.h"
#include "config/common/request_values.h"
#include "microservices/auth/adb/adb.h"
#include "microservices/auth/api/arest/arest.h"
#include "microservices/common/crypt/crypt.h"
#include "shared/platform/os/env.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/qzk.h"
#include "shared/vxterr/codes.h"
#include "shared/vxterr/error.h"

namespace common {
namespace {

using platform::Err;

// Used for two refusals: a first configuration that lacks a required value, and a request that
// names too little of the directory while no directory configuration is stored.
constexpr char kMissingInputs[] =
    "One or more input parameters are missing, check the environment variables";
constexpr char kParamsFailed[] = "Failed updating the config parameters";

// Writes the parameters in order; each failure is logged and noted, the rest still run.
void SetParams(const std::vector<std::pair<std::string_view, std::string_view>>& params,
               bool& failed) {
  for (const auto& [name, value] : params) {
    if (Err err = qzk::SetConfigParam(name, value)) {
      qlog::LogFields{qlog::kModQelConfig, qlog::kOpExecute, err}.Error(
          "Error setting zookeeper param", name, err);
      // The flag is raised here and not cleared, so the two calls in UpdateALL and the host-file
      // rewrites between them add up to one final verdict.
      failed = true;
    }
  }
}

// Steps 10 to 19: the certificate files, the QEL key and the database password, under one hold
// of the key-state lock so that the new-configuration decision holds until the key is made.
Err KeysAndPassword(std::string_view ca_file, std::string_view cert_file, std::string_view key_file,
                    const UpdateAllParams& p) {
  // UpdateALL already holds ConfigurationLock() at this point, so the order is configuration lock
  // first, key-state lock second. Code that takes both the other way round could deadlock with a
  // running request.
  qcrypt::KeyLock keys = qcrypt::LockKeys();

  // Compares path text, not file contents: one path that differs, even by another spelling of the
  // same file, makes copyCerts run for all three.
  const bool installed = ca_file == platform::HostPath(platform::kCAFile) &&
                         cert_file == platform::HostPath(platform::kServerCertFile) &&
                         key_file == platform::HostPath(platform::kServerKeyFile);
  if (!installed) {
    if (Err err = copyCerts(ca_file, cert_file, key_file)) {
      qlog::LogFields{qlog::kModQelConfig, qlog::kOpExecute, err}.Errorf(
          "Error copying server certificates %v", err);
      return err;
    }
  }

  // The result is kept, not returned, because its weight depends on the next test. An installation
  // that already has its key drops it once InitQELKeys succeeds; a new one reports it, but only
  // after the checks on its input.
  Err key_pair = keys.InitKeys(platform::HostPath(platform::kKeyPairDir));

  bool fresh = false;
  if (keys.HasQELEncKey()) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpExecute}.Errorf("QEL Already configured.");
    if (Err err = keys.InitQELKeys()) return err;
    key_pair = nullptr;
  } else {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpExecute}.Errorf("It is a new configuration.");
    fresh = true;
  }

  // Stays empty for a new configuration and when the stored password cannot be read, so a password
  // from the request then counts as changed in the comparison below.
  std::string stored;
  std::string password;
  if (fresh) {
    // A first configuration needs all of these, the database client files included whatever
    // DbSecure says. GatewayServer is not among them; AuthAndDirectory asks for it when no
    // directory configuration is stored.
    for (const std::string* v :
         {&p.DbPass, &p.DbUri, &p.DbUser, &p.DbSecure, &p.DbClientCA, &p.DbClientCert,
          &p.DbClientKey, &p.OsUri, &p.KafkaUri, &p.LdapHost, &p.LdapAdminDn, &p.LdapPass,
          &p.LdapServerCtx, &p.ClusterEnabled}) {
      if (v->empty()) {
        qlog::LogFields{qlog::kModQelConfig, qlog::kOpExecute}.Errorf(
            "One or more input parameters are missing");
        // Carries the outcome of InitKeys as the cause, so a key pair failure is not lost behind
        // the missing input; it is null when InitKeys succeeded.
        return vxterr::New(vxterr::ErrInputError, kMissingInputs, key_pair);
      }
    }
    password = p.DbPass;
  } else {
    // A failed read is treated like no stored password: the request must then bring one, or it
    // ends with "No DB password".
    if (auto s = keys.GetEncryptedFromZK("DB_CRED")) stored = std::move(*s);
    if (!p.DbPass.empty()) {
      password = p.DbPass;
    } else if (!stored.empty()) {
      password = stored;
      // A stored password the table refuses stays out of it; the database set-ups then read the
      // stored one themselves, DB_PASS being empty. The refusal names no part of the value.
      if (Err err = platform::SetEnv("DB_PASS", stored)) {
        qlog::LogFields{qlog::kModQelConfig, qlog::kOpExecute, err}.Errorf(
            "Unable to set DB_PASS to the stored DB password, err: %v", err);
      }
    } else {
      return vxterr::New(vxterr::ErrInputError, "No DB password");
    }
  }

  bool passed = false;
  // Only a changed password is tried against the database. With "a" stored, a request with "b" is
  // checked, while one with "a" or with none skips the check and leaves passed false. The error
  // does not end the request; it only decides which branch saves the credential below.
  if (password != stored) {
    Err check = ValidateDBCred(p.DbUri, p.DbUser, password, p.DbSecure, p.DbClientCA,
                               p.DbClientCert, p.DbClientKey);
    passed = check == nullptr;
    // The request still succeeds without storing the password; the operator needs one line
    // to tell why a new password did not take.
    if (check) {
      qlog::LogFields{qlog::kModQelConfig, qlog::kOpValidate, check}.Warnf(
          "The new database password did not pass its check and is not stored: %v", check);
    }
  }

  // The last point at which a failed key pair can stop a new configuration before its QEL key is
  // generated. For an existing installation key_pair was reset above.
  if (fresh && key_pair) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpCreate, key_pair}.Errorf(
        "Failed to set DB cred: %v", key_pair);
    return key_pair;
  }

  // Runs whether or not the first copy did. A failure returns here, before the QEL key is
  // generated or updated and before a password is saved.
  if (Err err = copyCerts(ca_file, cert_file, key_file)) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpValidate, err}.Errorf(
        "Failed copying cert files %v", err);
    return err;
  }

  if (fresh) {
    // The directory whose login this request passed is stored before the key that makes the
    // installation a configured one: from then on the login takes only that directory, so a
    // first configuration that stops or is cut short after its key still lets its
    // administrator log in and repeat it.
    if (Err err = qzk::SetConfigParam("ldaphost", p.LdapHost)) {
      qlog::LogFields{qlog::kModQelConfig, qlog::kOpExecute, err}.Error(
          "Error setting zookeeper param", "ldaphost", err);
      return err;
    }
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpGet}.Debug("New Configuration");
    if (Err err = keys.GenerateQELKey()) {
      qlog::LogFields{qlog::kModQelConfig, qlog::kOpGet, err}.Error("Failed to generate QEL Key",
                                                                    err);
      return err;
    }
  } else if (Err err = keys.UpdateQELKey()) {
    qlog::LogFields{qlog::kModAuth, qlog::kOpGet, err}.Error("Failed to update QELKey", err);
    return err;
  }

  // True only for a password that differs from the stored one and has logged in to the database,
  // so a mistyped one cannot replace a working one.
  if (passed) {
    if (Err err = keys.SetCredInConf("DB_CRED", password)) {
      qlog::LogFields{qlog::kModAuth, qlog::kOpCreate, err}.Error("Failed to save DB pass", err);
      return err;
    }
  } else if (Err err = keys.SetCredFileFromConf("DB_CRED")) {
    // The stored password stays; the file the other services read must hold it too, also
    // when an earlier configuration was cut short between the two.
    qlog::LogFields{qlog::kModAuth, qlog::kOpCreate, err}.Error("Failed to save DB pass", err);
    return err;
  }
  return nullptr;
}

// Steps 21 to 25: the authentication database, the directory configuration and the first root
// administrator.
Err AuthAndDirectory(std::string_view ca_file, const UpdateAllParams& p,
                     const std::shared_ptr<qldap::Conn>& conn, const adb::LDAPConfig& record) {
  // Has to come before adb::Instance() is used for queries, and after UpdateALL has written the
  // database parameters and KeysAndPassword has dealt with the password.
  if (Err err = InitADB()) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpInit, err}.Errorf(
        "Error initializing DB: %s, err:%v", p.DbUser, err);
    return err;
  }
  adb::SqlDb& db = adb::Instance();
  auto stored = db.GetLdapConfigDB();
  // Two levels of result: an error means the read failed and ends the request, while a success
  // without a value means that no directory configuration is stored yet.
  if (!stored) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpLdap, stored.error()}.Errorf(
        "Failed to ldapconfig from DB %v", stored.error());
    return stored.error();
  }
  if (stored->has_value()) {
    // With a stored record, empty directory values are not refused here. The refusal below still
    // matters for an installation that has its key but no record, for example after a run that
    // stopped between the two.
    platform::Print("A configuration already exists, it will be updated\n");
  } else if (p.LdapServerCtx.empty() || p.LdapHost.empty() || p.GatewayServer.empty()) {
    Err err = vxterr::New(vxterr::ErrInputError, kMissingInputs);
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpValidate, err}.Errorf(
        "Insufficient input parameters: ctx:%s, host:%s, gate:%s, err:%v", p.LdapServerCtx,
        p.LdapHost, p.GatewayServer, err);
    return err;
  }

  platform::IgnoreError(
      arest::SetCAcertTLS(ca_file),
      "the trust pool stays as it was; a dial that needs the new one fails there");
  // Comes before the role step, so the first administrator is recorded only once the directory
  // configuration has been accepted.
  Err err = arest::UpdateLdapConfig(conn, record);
  if (!err) {
    auto [roles, list_err] = db.ListRoles();
    // The administrator is inserted only when the role list comes back empty, so repeating the
    // configuration with another administrator DN does not add a second one to existing roles.
    if (roles.empty()) {
      auto name = AdminRoleName(p.LdapAdminDn);
      // The role keeps the short name and the full DN: "cn=admin,o=org" is stored under "admin". A
      // DN without "=" in its first part ends in the same error exit as a failed insert.
      err = name ? db.InsertRole(*name, p.LdapAdminDn, "user", "rootadmin") : name.error();
    }
  }
  // Serves both steps above, so the logged text also covers a failed role insert; the directory
  // configuration applied before it is not taken back.
  if (err) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpLdap, err}.Error(
        "Failed to update ldap configuration", err);
    return err;
  }
  qlog::LogFields{qlog::kModQelConfig, qlog::kOpLdap}.Debug("ldap config update succeeded");
  return nullptr;
}

}  // namespace

UpdateAllParams ParamsOf(const UpdateAllRequest& r) {
  // Filled by position, and all members are strings, so a swapped pair would compile and silently
  // mix up settings. The order must follow the declaration of UpdateAllParams. The
  // coordination-store address and the three certificate paths are left out because UpdateALL
  // takes them as separate arguments.
  return UpdateAllParams{r.OsUri,          r.OsSecureMode,  r.KafkaUri,    r.KafkaSecureMode,
                         r.LdapHost,       r.LdapAdminDn,   r.LdapPass,    r.LdapServerCtx,
                         r.DbUri,          r.DbUser,        r.DbPass,      r.DbSecure,
                         r.DbClientCA,     r.DbClientCert,  r.DbClientKey, r.DbConnString,
                         r.ClusterEnabled, r.GatewayServer, r.DomainNames, r.HostAddress};
}

platform::Result<std::string> AdminRoleName(std::string_view dn) {
  // Without a "," find gives npos and substr keeps the whole text, so "cn=admin" also gives
  // "admin". "cn=a=b,o=org" gives "a", and "cn=,o=org" gives an empty name without an error.
  std::string_view first = dn.substr(0, dn.find(','));
  const size_t eq = first.find('=');
  if (eq == std::string_view::npos) {
    return platform::Fail(vxterr::New(vxterr::ErrInvalidInput, "Invalid administrator DN"));
  }
  std::string_view rest = first.substr(eq + 1);
  return std::string(rest.substr(0, rest.find('=')));
}

std::unique_lock<std::mutex> ConfigurationLock() {
  // One mutex for the process, created on the first call. It is not recursive, so a function that
  // runs under UpdateALL must not call this again, and callers must keep the returned lock in a
  // variable or it is released at once.
  static std::mutex mu;
  return std::unique_lock(mu);
}

std::string DirectoryPart(std::string_view path) {
  const size_t slash = path.rfind('/');
  // "/etc/db/ca.pem" gives "/etc/db/" and "/ca.pem" gives "/".
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

Err InitADB() {
  if (Err err = adb::Instance().Init()) {
    platform::Print("Failed in init auth DB");
    return err;
  }
  return nullptr;
}

Err updateQelConfigFile(std::string_view key, std::string_view value) {
  const std::string path = platform::HostPath(platform::kQelConfigFile);
  auto content = platform::ReadFile(path);
  if (!content) return content.error();
  // The value must be a single line, since it goes into the file unescaped. UpdateALL makes sure
  // of that with its check of the request values before it calls this.
  const std::string line = std::string(key) + " = " + std::string(value);
  std::string out;
  size_t start = 0;
  // Copies the file piece by piece and adds a newline only where one was found, so the end of the
  // file keeps its form. "A = 1\n" yields the piece "A = 1" and then an empty last piece, which
  // ends the loop without another newline.
  while (true) {
    const size_t end = content->find('\n', start);
    std::string_view old = std::string_view(*content).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    out += old.find(key) != std::string_view::npos ? std::string_view(line) : old;
    if (end == std::string::npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return platform::WriteFileWhole(path, out, 0600);
}

Err updatezkuri(std::string_view value) { return updateQelConfigFile("ZK_URI", value); }

Err UpdateALL(std::string_view ca_file, std::string_view cert_file, std::string_view key_file,
              std::string_view zk_uri, const UpdateAllParams& p) {
  // Four values go into the environment of every program started later; zk_uri, db_secure and
  // db_client_ca become lines of a file other programs read.
  if (Err err = CheckRequestValues(ValueRule::kOneLine, {{"zk_uri", zk_uri},
                                                         {"db_uri", p.DbUri},
                                                         {"db_user", p.DbUser},
                                                         {"db_pass", p.DbPass},
                                                         {"db_secure", p.DbSecure},
                                                         {"db_client_ca", p.DbClientCA}})) {
    return err;
  }
  // Held until the function returns. It is taken after the value check, so a refused request does
  // not wait for one that is running.
  auto serial = ConfigurationLock();

  // None of these can fail after the check above.
  platform::IgnoreError(platform::SetEnv("ZK_URI", zk_uri), "the value passed the check above");
  platform::IgnoreError(platform::SetEnv("DB_URI", p.DbUri), "the value passed the check above");
  platform::IgnoreError(platform::SetEnv("DB_USER", p.DbUser), "the value passed the check above");
  platform::IgnoreError(platform::SetEnv("DB_PASS", p.DbPass), "the value passed the check above");

  adb::LDAPConfig record;
  record.Host = p.LdapHost;
  record.ServerContext = p.LdapServerCtx;
  record.ConfigServer = p.GatewayServer;

  // Set ahead of KeysAndPassword, which does the key work; a later failure does not undo either
  // call.
  qcrypt::SetQELKeysPath(platform::HostPath(platform::kQelCredsDir));
  qcrypt::SetInQELConfig();

  // The loaded settings are not used further. Loading them here makes unreadable or mismatched
  // files fail the request even when it names no dependency to probe; each check below gets the
  // paths, not this result.
  if (auto tls = initTLS(ca_file, cert_file, key_file); !tls) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpExecute, tls.error()}.Error("Init TLS failed",
                                                                              tls.error());
    return tls.error();
  }
  // An empty address skips its probe, here and for the two below. For Kafka and the search store,
  // a first configuration is still refused later, in KeysAndPassword.
  if (!zk_uri.empty()) {
    if (Err err = ValidateZKURI(zk_uri, ca_file, cert_file, key_file)) {
      qlog::LogFields{qlog::kModQelConfig, qlog::kOpValidate, err}.Errorf(
          "Error validating ZooKeeper URI: %s, err:%v", zk_uri, err);
      return err;
    }
  }
  if (!p.KafkaUri.empty()) {
    if (Err err = ValidateKafkaURI(p.KafkaUri, p.KafkaSecureMode, ca_file, cert_file, key_file)) {
      qlog::LogFields{qlog::kModQelConfig, qlog::kOpValidate, err}.Errorf(
          "Error validating Kafka URI: %s, err:%v", p.KafkaUri, err);
      return err;
    }
  }
  if (!p.OsUri.empty()) {
    if (Err err = ValidateOSURI(p.OsUri, p.OsSecureMode, ca_file, cert_file, key_file)) {
      qlog::LogFields{qlog::kModQelConfig, qlog::kOpValidate, err}.Errorf(
          "Error validating Opensearch URI: %s, err:%v", p.OsUri, err);
      return err;
    }
  }
  // The connection this login binds is the one the directory configuration uses, whatever
  // another login puts into the shared slot meanwhile.
  auto admin = ValidateLDAPCred(p.LdapHost, p.LdapAdminDn, p.LdapPass, ca_file);
  // Not skipped for empty input, unlike the probes above. Certificate files, keys and stored
  // settings are touched only after this login has succeeded.
  if (!admin) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpValidate, admin.error()}.Errorf(
        "Validation of LDAP Credential failed:%v", admin.error());
    return admin.error();
  }

  if (Err err = KeysAndPassword(ca_file, cert_file, key_file, p)) return err;

  bool failed = false;
  // Written before AuthAndDirectory opens the database. A failed write does not stop the request
  // here, and if AuthAndDirectory then fails, its error is returned in place of the general one.
  SetParams({{"dbuser", p.DbUser},
             {"dburi", p.DbUri},
             {"dbsecure", p.DbSecure},
             {"dbclientca", p.DbClientCA},
             {"dbclientcert", p.DbClientCert},
             {"dbclientkey", p.DbClientKey},
             {"dbconnparam", p.DbConnString}},
            failed);

  if (Err err = AuthAndDirectory(ca_file, p, *admin, record)) return err;

  if (Err err = updatezkuri(zk_uri)) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpExecute, err}.Error(
        "Error updating ZK URI in config file:", err);
    failed = true;
  }
  if (Err err = updateQelConfigFile("SECURE_DB_CONNECTION", p.DbSecure)) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpExecute, err}.Error(
        "Error updating DB secure flag in config file:", err);
    failed = true;
  }
  // The file takes the directory, not the CA file itself: "/etc/db/ca.pem" becomes the line
  // "DB_CLIENT_CERT_PATH = /etc/db/".
  if (Err err = updateQelConfigFile("DB_CLIENT_CERT_PATH", DirectoryPart(p.DbClientCA))) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpExecute, err}.Error(
        "Error updating DB Client CA in config file:", err);
    failed = true;
  }

  // Values are passed on as they came, empty ones included, with no fallback to stored ones, so a
  // repeated request has to carry the full configuration. "ldaphost" was already written for a new
  // installation; this write also covers an existing one.
  SetParams({{"osuri", p.OsUri},
             {"ossecuremode", p.OsSecureMode},
             {"kafkauri", p.KafkaUri},
             {"kafkasecuremode", p.KafkaSecureMode},
             {"clusterenabled", p.ClusterEnabled},
             {"ldapadmin", p.LdapAdminDn},
             {"ldaphost", p.LdapHost},
             {"ldapserverctx", p.LdapServerCtx},
             {"domainnames", p.DomainNames},
             {"hostaddress", p.HostAddress}},
            failed);

  // By now every write has been tried, so this error means a partly applied configuration; the log
  // names the writes that failed.
  if (failed) return platform::NewError(kParamsFailed);
  // The log text that readers of the log match, misspelling included.
  qlog::LogFields{qlog::kModAuth, qlog::kOpCreate}.Debug("configured succesfully");
  return nullptr;
}

}  // namespace common
