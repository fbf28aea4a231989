#include "config/common/keys_db.h"

#include <mutex>

#include "config/common/checks.h"
#include "config/common/configure.h"
#include "config/common/request_values.h"
#include "microservices/common/crypt/crypt.h"
#include "microservices/common/db/sqldb/settings.h"
#include "microservices/common/db/vxtsql/vxtsql.h"
#include "microservices/mgmt/mdb/mdb.h"
#include "shared/platform/os/env.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/qjwt/client/client.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/qzk.h"
#include "shared/vxterr/error.h"

namespace common {
namespace {

using platform::Err;

constexpr char kMissingInput[] = "One or more input parameters are missing";

Err MissingInput() {
  qlog::LogFields{qlog::kModQelConfig, qlog::kOpExecute}.Errorf(kMissingInput);
  return vxterr::New(vxterr::ErrInputError, kMissingInput, platform::NewError(kMissingInput));
}

}  // namespace

Err CreateChainCerts() {
  // The look-up and the creation run as one step: two requests that both found no key would
  // otherwise write their private and public halves interleaved.
  static std::mutex mu;
  std::lock_guard lock(mu);
  return qcrypt::EnsureKeyPair(platform::HostPath(platform::kKeyPairDir));
}

Err InitializeKeysAndDB(const ZkURI& req) {
  if (Err err = CheckRequestValues(ValueRule::kOneLine, {{"zk_uri", req.ZkUri}})) return err;
  platform::IgnoreError(platform::SetEnv("ZK_URI", req.ZkUri), "the value passed the check above");
  platform::PrintLine("Zookeeper URI:: " + platform::GetEnv("ZK_URI"));
  if (Err err = qjwtclient::InitPublicKey(platform::HostPath(platform::kKeyPairDir))) {
    qlog::LogFields{qlog::kModArest, qlog::kOpInit, err}.Errorf(
        "Failed to initialize the verify keys");
    return err;
  }
  if (Err err = qcrypt::InitQELKeys()) {
    qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, err}.Errorf(
        "Failed to initialize the QEL key");
    return err;
  }

  // Two requests at once would otherwise close each other's handles and statements.
  auto sequence = vxtsql::LockSchemaSequence();
  vxtsql::SqlDB& data = vxtsql::Instance();
  if (Err err = data.Init()) {
    data.Fini();
    qlog::LogFields{qlog::kModMgmt, qlog::kOpInit, err}.Error(err);
    return err;
  }
  mdb::SqlDb& mgmt = mdb::Instance();
  if (Err err = mgmt.Init(sqldb::kDatabaseName)) {
    mgmt.ShutDown();
    data.Fini();
    qlog::LogFields{qlog::kModCollection, qlog::kOpInit, err}.Error(err);
    platform::PrintLine(platform::ErrorText(err));
    return err;
  }
  if (Err err = data.InitGlobalFilesPolicy()) {
    data.Fini();
    mgmt.ShutDown();
    qlog::LogFields{qlog::kModMgmt, qlog::kOpInit, err}.Errorf(
        "Error initializing global trv policies, err: %v\n", err);
    return err;
  }
  data.Fini();
  mgmt.ShutDown();
  return nullptr;
}

Err UpdateDbCreds(const DbUpdateRequest& req) {
  if (Err err = CheckRequestValues(ValueRule::kOneLine, {{"zkUri", req.ZkUri}})) return err;
  if (req.DbUser.empty() || req.DbPass.empty() || req.DbUri.empty() || req.ZkUri.empty()) {
    return MissingInput();
  }
  if (Err err = ValidateDBCred(req.DbUri, req.DbUser, req.DbPass, req.DbSecure, req.DbClientCA,
                               req.DbClientCert, req.DbClientKey)) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpExecute}.Errorf(
        "Validating new credentials failed.");
    return vxterr::New(vxterr::ErrInputError, "Validating new credentials failed.", err);
  }
  // One update at a time, and none during a whole configuration: both write "dbuser" and
  // "db_cred" conditionally on the version just read, and share the key state and "ZK_URI".
  auto serial = ConfigurationLock();
  // The store the request names serves every store access that follows.
  platform::IgnoreError(platform::SetEnv("ZK_URI", req.ZkUri), "the value passed the check above");
  qlog::LogFields{qlog::kModQelConfig, qlog::kOpInit}.Debugf("Zookeeper URI:: %s",
                                                             platform::GetEnv("ZK_URI"));
  // Nothing is stored before the key is loaded: the user and the password it encrypts are
  // written together, in one step of the store, and then the credentials file, so that a
  // failed or cut request leaves the stored pair as it was or wholly new.
  qcrypt::KeyLock keys = qcrypt::LockKeys();
  keys.SetQELKeysPath(platform::HostPath(platform::kEtcDir));
  if (Err err = keys.InitQELKeys()) {
    qlog::LogFields{qlog::kModPolicy, qlog::kOpInit, err}.Errorf(
        "Failed to initialize the QEL key");
    return err;
  }
  if (Err err = keys.SetCredInConf("DB_CRED", req.DbPass, {{"dbuser", req.DbUser}})) {
    qlog::LogFields{qlog::kModAuth, qlog::kOpCreate, err}.Errorf("Failed to save DB pass");
    return err;
  }
  return nullptr;
}

Err UpdateDBConnParam(const DbUpdateConnParam& req) {
  if (req.DbConnParam.empty()) return MissingInput();
  if (Err err = qzk::SetConfigParam("dbconnparam", req.DbConnParam)) {
    qlog::LogFields{qlog::kModQelConfig, qlog::kOpExecute, err}.Errorf(
        "Error setting DB Connection param in zookeeper");
    return err;
  }
  return nullptr;
}

}  // namespace common
