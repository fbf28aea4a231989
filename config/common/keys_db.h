#pragma once

// The key pair of this server, the schemas of the data and management services, and the stored
// database credentials and connection parameters.

#include <string>
#include <string_view>

#include "config/common/db_fields.h"
#include "shared/platform/json/json.h"
#include "shared/platform/text/error.h"

namespace common {

// The body of the schema route. Its store address counts as secret: the log keeps it out.
struct ZkURI {
  std::string ZkUri;

  template <class V>
  void Fields(V& v) {
    v("zk_uri", ZkUri, platform::kJsonSecret);
  }
};

// The body of the database-credential route. The store address is "zkUri", in camel case.
struct DbUpdateRequest : DbFields {
  std::string ZkUri;

  template <class V>
  void Fields(V& v) {
    DbFields::Fields(v);
    v("zkUri", ZkUri);
  }
};

// The body of the connection-parameter route.
struct DbUpdateConnParam {
  std::string DbConnParam;

  template <class V>
  void Fields(V& v) {
    v("db_conn_param", DbConnParam);
  }
};

// Creates this server's RSA key pair in the key-pair directory when its private key file cannot
// be examined; an existing private key file leaves both files as they are. Calls of the
// service run one at a time, so two requests never write a mixed pair. The creation's error.
platform::Err CreateChainCerts();

// Sets "ZK_URI", loads the token client's verification key and the product key, then creates or
// upgrades the data-service schema, the management tables and the master all-files policy (added
// only when missing), all under the schema-sequence lock, and closes both handles again on
// every path. The first failing step's error. A store address that holds NUL, CR or LF or is longer
// than 4,096 bytes is "ErrInvalidInput" with nothing done.
platform::Err InitializeKeysAndDB(const ZkURI& req);

// Checks the login with the new user and password against the named database (the TLS
// settings serve only that check), then sets "ZK_URI" to the request's store address before
// the store is first used, stores the user as "dbuser", and the password encrypted under the
// product key as "DB_CRED" (the store's "db_cred" and the credentials file of the directory
// platform::kEtcDir, which stays the credentials directory). A failed check writes nothing; a store
// address that holds NUL, CR or LF or is longer than 4,096 bytes is "ErrInvalidInput" before the
// check. The writes run under ConfigurationLock(): one update at a time, none during a whole
// configuration, so that no update fails for another's write.
platform::Err UpdateDbCreds(const DbUpdateRequest& req);

// Stores a non-empty connection parameter text as "dbconnparam"; an empty one is
// "ErrInputError" "One or more input parameters are missing".
platform::Err UpdateDBConnParam(const DbUpdateConnParam& req);

}  // namespace common
