#pragma once

// Dependency checks: each proves that one dependency answers with the addresses, files and
// credentials a client gives, through a connection of its own that is closed again before the
// check returns. No check writes anything.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "config/common/db_fields.h"
#include "microservices/common/db/sqldb/sqldb.h"
#include "shared/platform/text/error.h"

namespace common {

// The body of the route that runs every check.
struct ValidateDependencyRequest : DbFields {
  std::string ZkUri;
  std::string KafkaUri;
  std::string KafkaSecureMode;
  std::string OsUri;
  std::string OsSecureMode;
  std::string QelServerCert;
  std::string QelServerKey;
  std::string QelCaCert;
  template <class V>
  void Fields(V& v) {
    v("zk_uri", ZkUri);
    v("kafka_uri", KafkaUri);
    v("kafka_secure_mode", KafkaSecureMode);
    v("os_uri", OsUri);
    v("os_secure_mode", OsSecureMode);
    DbFields::Fields(v);
    v("qelservercert", QelServerCert);
    v("qelserverkey", QelServerKey);
    v("qelcacert", QelCaCert);
  }
};

// The body of the certificate check route.
struct ValidateCertsRequest {
  std::string QelServerCert;
  std::string QelServerKey;
  std::string QelCaCert;
  template <class V>
  void Fields(V& v) {
    v("qelservercert", QelServerCert);
    v("qelserverkey", QelServerKey);
    v("qelcacert", QelCaCert);
  }
};

// The client TLS settings of the checks: the certificates of the CA file as the only trust
// anchors, one client certificate, the peer verified (chain and the host dialled), the
// platform's default TLS versions (1.2 to 1.3).
struct ClientTLS {
  std::string ca_file;
  std::string ca_pem;  // the certificates found in ca_file; none is no error here
  std::string cert_file;
  std::string key_file;
  std::string cert_pem;
  std::string key_pem;
};

// Reads the CA file and loads the certificate and key as a pair, each file with
// platform::ReadNamedFile (a FIFO, a device, a directory or a file past 1 MiB fails at once,
// naming the path): the read or load error.
platform::Result<ClientTLS> initTLS(std::string_view ca_file, std::string_view cert_file,
                                    std::string_view key_file);

// The coordination-store addresses ("host:port" joined by ","): a session of 1 s over TLS with
// the files (built afresh for every dial), digest authentication with the service's
// coordination-store credential, and one existence query of "/kandorwell" (whatever the
// answer). The session is closed on every path. Files that initTLS cannot read or load fail the
// check with that error before anything is dialled.
platform::Err ValidateZKURI(std::string_view uri, std::string_view ca_file,
                            std::string_view cert_file, std::string_view key_file);

// The broker list: a client on the list (over TLS with the files when the secure mode is "yes"
// in any case) that one broker answered, closed again.
platform::Err ValidateKafkaURI(std::string_view uri, std::string_view secure_mode,
                               std::string_view ca_file, std::string_view cert_file,
                               std::string_view key_file);

// The search store: one address ("host:port", no ","), asked with a GET and no credential
// until it answers 200, waiting while it answers 503 (five requests at most); or a list, each
// address trimmed and asked in turn with the search-store check credential as Basic
// authentication until one answers 200. HTTPS with the files when the secure mode is "yes" in
// any case.
platform::Err ValidateOSURI(std::string_view uri, std::string_view secure_mode,
                            std::string_view ca_file, std::string_view cert_file,
                            std::string_view key_file);

// The database check's connection: the driver ("mysql" for an address with ":", else "mssql")
// and the server-level connection (no database) with the given user and password, TLS for the
// MySQL family exactly when secure is "yes" (its profile attached by ValidateDBCred), an
// encrypted connection verified against the system's trust anchors for MS SQL Server. The
// stored extra connection items are never applied.
struct DBInfo {
  std::string driver;
  sqldb::ConnConfig config;
};
platform::Result<DBInfo> getDBInfo(std::string_view uri, std::string_view user,
                                   std::string_view password, std::string_view secure);

// The database login: a ping through a new handle, closed again; connect and ping within the
// connection's 30 s time-out. An empty password means the stored one, which is used only when
// uri and user equal the stored "dburi" and "dbuser" ("ErrInputError" otherwise, before any key
// is loaded or connection made). With secure "yes", the CA, certificate and key files (not all
// empty: "ErrInputError") make the MySQL TLS profile.
platform::Err ValidateDBCred(std::string_view uri, std::string_view user, std::string_view password,
                             std::string_view secure, std::string_view ca_file,
                             std::string_view cert_file, std::string_view key_file);

// Time limits of the checks, replaced by tests (nullptr restores the defaults below).
struct CheckTimings {
  std::chrono::milliseconds os_request_timeout{300'000};  // each whole search-store request
  std::chrono::milliseconds broker_timeout{30'000};       // until a broker has answered
  std::chrono::seconds db_connect_timeout{30};            // the database connect and login
  // The wait between two requests to a busy (503) single search-store address, 10 s.
  std::function<void(std::chrono::milliseconds)> pause;
};
void SetCheckTimings(const CheckTimings* timings);

}  // namespace common
