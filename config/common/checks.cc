/*
 * Tries out connection settings by using them: it dials ZooKeeper, the Kafka brokers, a database
 * or the search store at the given address and hands back the first error that decides the
 * outcome, or null when the service answered as needed. Where TLS applies, the ZooKeeper, Kafka
 * and search-store checks first load the CA, certificate and key through initTLS, so an unreadable
 * file ends the check before any dial. The database check can fall back on the stored password,
 * which needs the key material loaded first. The time limits of all but the ZooKeeper check come
 * from one process-wide set that can be replaced, guarded by a mutex and copied out at each use.
 */
#include "config/common/checks.h"

#include <openssl/evp.h>

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/db/sqldb/settings.h"
#include "shared/mq/topic.h"
#include "shared/platform/net/http_client.h"
#include "shared/platform/net/tls_client.h"
#include "shared/platform/os/credentials.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/text/strings.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/qzk.h"
#include "shared/qzk/zk_client.h"
#include "shared/vxterr/error.h"

namespace common {
namespace {

using platform::Err;
using platform::Fail;
using std::chrono::milliseconds;

qlog::LogFields Log(std::string_view module, std::string_view op, Err err = nullptr) {
  return qlog::LogFields{std::string(module), std::string(op), std::move(err)};
}

constexpr milliseconds kZkSessionTimeout{1000};
// The pause and the attempt count apply only to a single search-store address that answers 503:
// five requests with four pauses between them, so up to 40 seconds of waiting on top of the
// requests themselves.
constexpr milliseconds kOSPause{10'000};
constexpr int kOSAttempts = 5;

std::mutex timings_mu;
// Owned here and guarded by timings_mu; null means the defaults of CheckTimings apply.
CheckTimings* timings_override = nullptr;

// Returns a copy taken under the lock, so a check keeps its values and holds no lock while it
// waits on the network, even if SetCheckTimings replaces the override meanwhile. An empty pause is
// filled with a real sleep, so callers can call it without testing it.
CheckTimings Timings() {
  std::lock_guard lock(timings_mu);
  CheckTimings t = timings_override ? *timings_override : CheckTimings{};
  if (!t.pause) t.pause = [](milliseconds d) { std::this_thread::sleep_for(d); };
  return t;
}

// Cuts at every comma and keeps empty pieces and blanks: "a, b," gives "a", " b" and "". An empty
// text gives one empty piece, so the result is never an empty list.
std::vector<std::string> Split(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// Letter case does not matter, so "Yes" and "YES" count too; any other text, the empty one
// included, means no TLS.
bool SecureMode(std::string_view mode) { return platform::ToLower(mode) == "yes"; }

std::string Base64(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the terminating NUL that
  // EVP_EncodeBlock writes. Five bytes give 4 * ((5 + 2) / 3) + 1 = 9; the call returns 8, without
  // the NUL, and the resize below cuts the text to that length.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The Authorization header of the list check, or nothing (logged) without a credential.
std::optional<std::string> OSCheckAuthorization() {
  const std::string path = platform::HostPath(platform::kOSCheckConfigFile);
  auto cred = platform::ReadCredentialFile(path);
  if (!cred || cred->user.empty() || cred->password.empty()) {
    Log(qlog::kModQelConfig, qlog::kOpRead)
        .Warnf(
            "Search-store check credential is not set (\"user=\" and \"password=\" in %s): no "
            "Authorization header is sent",
            path);
    return std::nullopt;
  }
  std::string joined = cred->user + ":" + cred->password;
  std::string header = "Basic " + Base64(joined);
  std::fill(joined.begin(), joined.end(), '\0');
  return header;
}

// A null tls selects plain http. With TLS the request carries the file paths rather than the PEM
// texts that initTLS has read.
platform::HttpRequest OSRequest(const std::string& address, const ClientTLS* tls,
                                const CheckTimings& timings) {
  platform::HttpRequest req;
  req.url = (tls ? "https://" : "http://") + address;
  req.timeout = timings.os_request_timeout;
  if (tls) {
    req.tls.ca_file = tls->ca_file;
    req.tls.cert_file = tls->cert_file;
    req.tls.key_file = tls->key_file;
  }
  return req;
}

}  // namespace

void SetCheckTimings(const CheckTimings* timings) {
  // The caller's object is copied, so it need not outlive the call, and null brings the defaults
  // back. Deleting the old override under the lock cannot pull it from under a running check,
  // since Timings hands out copies only.
  std::lock_guard lock(timings_mu);
  delete timings_override;
  timings_override = timings ? new CheckTimings(*timings) : nullptr;
}

platform::Result<ClientTLS> initTLS(std::string_view ca_file, std::string_view cert_file,
                                    std::string_view key_file) {
  // Filled by position, so the order must follow the fields of ClientTLS: the empty texts are the
  // places of the three PEM contents set below once the files have loaded.
  ClientTLS out{std::string(ca_file), "", std::string(cert_file), std::string(key_file), "", ""};
  auto loaded = mq::LoadTLSSettings(out.ca_file, out.cert_file, out.key_file);
  if (!loaded) return Fail(loaded.error());
  out.ca_pem = std::move(loaded->ca_pem);
  out.cert_pem = std::move(loaded->cert_pem);
  out.key_pem = std::move(loaded->key_pem);
  return out;
}

Err ValidateZKURI(std::string_view uri, std::string_view ca_file, std::string_view cert_file,
                  std::string_view key_file) {
  // The digest credential is read first, so a failure to read it is returned without touching the
  // files or the network.
  auto digest = qzk::ReadDigestCredential();
  if (!digest) return digest.error();
  // Files that cannot be read fail every dial alike: their read error is the check's result,
  // before anything is dialled, where the client would only say that no server answered.
  if (auto tls = initTLS(ca_file, cert_file, key_file); !tls) return tls.error();
  qzk::ClientOptions options;
  options.session_timeout = kZkSessionTimeout;
  // Fresh settings for every address the client dials.
  options.dial = [ca = std::string(ca_file), cert = std::string(cert_file),
                  key = std::string(key_file)](
                     std::string_view, std::string_view address,
                     milliseconds timeout) -> platform::Result<std::unique_ptr<platform::Stream>> {
    // The captured copies of the paths are read again at each dial, so the callback does not
    // depend on the string views passed to ValidateZKURI.
    auto tls = initTLS(ca, cert, key);
    if (!tls) return Fail(tls.error());
    auto hp = platform::SplitHostPort(address);
    if (!hp) return Fail(hp.error());
    platform::TlsClientConfig config;
    config.ca_file = ca;
    config.cert_file = cert;
    config.key_file = key;
    // The name given for TLS is the host part alone, without the port.
    config.server_name = hp->first;
    return platform::DialTls(hp->first, hp->second, timeout, config);
  };
  options.log = [](std::string_view line) {
    Log(qlog::kModEncrypt, qlog::kOpCrypt).Debugf("zk: %s", line);
  };
  auto conn = qzk::ZkConn::Connect(Split(uri), std::move(options));
  if (!conn) return conn.error();
  // Closes the session on every return below. It is declared after conn and therefore destroyed
  // before it, while the connection it refers to still exists.
  struct Closer {
    qzk::ZkConn& c;
    ~Closer() { c.Close(); }
  } closer{**conn};
  // The credential goes in before the lookup, so the root node is asked for as the authenticated
  // user.
  if (Err err = (*conn)->AddAuth("digest", digest->user + ":" + digest->password)) return err;
  // Only a lookup that returns an error fails the check; the value it returns is not looked at.
  auto found = (*conn)->Exists(qzk::kRootNode);
  if (!found) {
    Log(qlog::kModEncrypt, qlog::kOpCrypt, found.error())
        .Errorf("/kandorwell path exists:%t", false);
    return found.error();
  }
  return nullptr;
}

Err ValidateKafkaURI(std::string_view uri, std::string_view secure_mode, std::string_view ca_file,
                     std::string_view cert_file, std::string_view key_file) {
  // Stays empty without secure mode: the file arguments are then not read at all, and the probe
  // gets a null pointer for its TLS settings.
  std::optional<mq::TLSSettings> tls;
  if (SecureMode(secure_mode)) {
    auto t = initTLS(ca_file, cert_file, key_file);
    if (!t) return t.error();
    tls = mq::TLSSettings{t->ca_pem, t->cert_pem, t->key_pem};
  }
  return mq::ProbeBrokers(uri, tls ? &*tls : nullptr, Timings().broker_timeout);
}

platform::Result<DBInfo> getDBInfo(std::string_view uri, std::string_view user,
                                   std::string_view password, std::string_view secure) {
  // The address alone decides the dialect, and the dialect decides both the connection settings
  // and the driver name, so the two in the result belong together.
  const sqldb::DatastoreType dialect = sqldb::DialectOf(uri);
  // The MS SQL Server check verifies against the system's trust anchors: the client files are
  // the MySQL family's.
  auto config = sqldb::getConnectionString(sqldb::kCheckBuilder, dialect, uri, user, password,
                                           sqldb::DBSecureInfo{std::string(secure), "", "", ""});
  if (!config) return Fail(config.error());
  return DBInfo{sqldb::getDriverName(dialect), std::move(*config)};
}

Err ValidateDBCred(std::string_view uri, std::string_view user, std::string_view password_in,
                   std::string_view secure, std::string_view ca_file, std::string_view cert_file,
                   std::string_view key_file) {
  const qlog::LogFields crypt_log = Log(qlog::kModEncrypt, qlog::kOpCrypt);
  std::string password(password_in);
  if (password.empty()) {
    // The stored password serves only the stored address and user: a check may not try it
    // against a server of the caller's choosing.
    auto stored_uri = qzk::GetConfigParam("dburi");
    auto stored_user = qzk::GetConfigParam("dbuser");
    // Holds the first read error, if there is one. The condition below tests it before
    // dereferencing either stored value, so a failed read is refused in the same way as a
    // mismatch.
    Err read = !stored_uri ? stored_uri.error() : !stored_user ? stored_user.error() : nullptr;
    if (read || *stored_uri != uri || *stored_user != user) {
      Log(qlog::kModQelConfig, qlog::kOpExecute, read)
          .Errorf("The stored database password serves only the stored database address and user");
      return vxterr::New(vxterr::ErrInputError,
                         "The stored database password serves only the stored database address "
                         "and user",
                         read);
    }
    // The keys are loaded before the stored password is fetched; if that fails, the check ends
    // here and no database is contacted.
    if (Err err = qcrypt::InitKeys(platform::HostPath(platform::kCertsDir))) {
      crypt_log.Error("Failed to validate certificate, needed to get dbcred already configured",
                      err);
      return err;
    }
    auto stored = qcrypt::GetEncryptedFromZK("DB_CRED");
    if (!stored) return stored.error();
    password = std::move(*stored);
  }
  const bool tls = secure == "yes";
  // Refused only when all three paths are empty; with one or two of them given, the check goes on
  // with what it has.
  if (tls && ca_file.empty() && cert_file.empty() && key_file.empty()) {
    Log(qlog::kModQelConfig, qlog::kOpExecute).Errorf("One or more input parameters are missing");
    return vxterr::New(vxterr::ErrInputError, "One or more input parameters are missing",
                       platform::NewError("One or more input parameters are missing"));
  }
  auto info = getDBInfo(uri, user, password, secure);
  if (!info) return info.error();
  // An address without a colon gets no profile of its own and keeps the TLS settings getDBInfo
  // built.
  if (tls && uri.find(':') != std::string_view::npos) {
    auto profile = sqldb::RegisterCustomTLS(sqldb::DBSecureInfo{
        std::string(secure), std::string(ca_file), std::string(cert_file), std::string(key_file)});
    if (!profile) return profile.error();
    info->config.tls = std::move(*profile);
  }
  // A silent address holds the request no longer than the connect time-out.
  info->config.connect_timeout = Timings().db_connect_timeout;
  auto db = sqldb::Open(info->driver, info->config);
  if (!db) {
    crypt_log.Errorf("Unable to Open connection to DB - err:%v", db.error());
    return db.error();
  }
  // The ping decides the result. Its error is kept rather than returned at once, so that the
  // connection is closed on both outcomes.
  Err err = (*db)->Ping();
  if (err) crypt_log.Errorf("Unable to ping context - err:%v", err);
  (*db)->Close();
  return err;
}

Err ValidateOSURI(std::string_view uri, std::string_view secure_mode, std::string_view ca_file,
                  std::string_view cert_file, std::string_view key_file) {
  // Taken once, so all requests of this check use the same time-out and pause.
  const CheckTimings timings = Timings();
  std::optional<ClientTLS> tls;
  if (SecureMode(secure_mode)) {
    auto t = initTLS(ca_file, cert_file, key_file);
    if (!t) {
      Log(qlog::kModQelConfig, qlog::kOpRead, t.error())
          .Error("Error while doing TLS init for opensearch", t.error());
      return t.error();
    }
    tls = std::move(*t);
  }
  const ClientTLS* settings = tls ? &*tls : nullptr;

  // The comma selects between two behaviours: a single address is retried on 503 and sent without
  // a credential, while in a list each address is tried once, with the credential if one is set.
  if (uri.find(',') == std::string_view::npos) {
    // One address, as given: no credential, and a busy store is waited for.
    platform::HttpRequest req = OSRequest(std::string(uri), settings, timings);
    for (int attempt = 1;; ++attempt) {
      auto resp = platform::HttpDo(req);
      if (!resp) return resp.error();
      if (resp->status == 200) return nullptr;
      // Only 503 is retried, and only while attempts remain: a fifth 503 falls through to the
      // failure below, as any other status does at once. A request that gets no response is not
      // retried either.
      if (resp->status == 503 && attempt < kOSAttempts) {
        timings.pause(kOSPause);
        continue;
      }
      Log(qlog::kModQelConfig, qlog::kOpRead).Error("Response code from Opensearch:", resp->status);
      return platform::NewError("Opensearch validation failed");
    }
  }

  const std::optional<std::string> authorization = OSCheckAuthorization();
  // The first address to answer 200 ends the check with success; a failed request or another
  // status only moves on to the next. Blanks are trimmed, so "a:9200, b:9200" tries "a:9200" and
  // then "b:9200".
  for (const std::string& piece : Split(uri)) {
    const std::string address(platform::TrimSpace(std::string_view(piece)));
    platform::HttpRequest req = OSRequest(address, settings, timings);
    if (authorization) req.headers.emplace_back("Authorization", *authorization);
    auto resp = platform::HttpDo(req);
    if (!resp) {
      // A request that could not even be built is logged as an error together with its address;
      // other failures are logged at debug level, since a later address may still answer.
      if (platform::HttpFailureOf(resp.error()) == platform::HttpFailure::kBuild) {
        Log(qlog::kModReportAggregator, qlog::kOpEsHandler, resp.error())
            .Errorf("Error while creating request to opensearch ...  %s %v ", address,
                    resp.error());
      } else {
        Log(qlog::kModReportAggregator, qlog::kOpEsHandler, resp.error())
            .Debugf("Request to opensearch failed...  %s ", resp.error());
      }
      continue;
    }
    if (resp->status == 200) return nullptr;
    Log(qlog::kModElasticsearch, qlog::kOpInit)
        .Errorf("Response code from opensearch: %v\n", resp->status);
  }
  // Reached when no address in the list answered 200; the separate causes are found only in the
  // log.
  return vxterr::New(vxterr::ErrOSInitFailed, "Opensearch validate request failed.");
}

}  // namespace common
