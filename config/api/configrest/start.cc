#include "config/api/configrest/start.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/api/configrest/routes.h"
#include "microservices/common/api/listener/server.h"
#include "microservices/common/api/rest/cors_handler.h"
#include "microservices/common/api/rest/router.h"
#include "shared/cors/corsoptions.h"
#include "shared/platform/net/keypair.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/platform/text/timefmt.h"
#include "shared/qjwt/keystore.h"
#include "shared/qlog/qlog.h"
#include "shared/tlscipher/tlscipher.h"

namespace configrest {
namespace {

// The line at the terminal of a failure that ends the process: the log file's entry names the
// step, and its error goes only to the entry's error field, which no line shows.
void StartFailed(const std::string& step, const platform::Err& err) {
  platform::WriteStderrLine(step + ": " + platform::ErrorText(err));
}

// Seconds as a nanosecond count, wrapping on overflow like a 64-bit duration does.
std::chrono::nanoseconds Seconds(int64_t s) {
  return std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<uint64_t>(s) * 1'000'000'000ULL));
}

// The directory's entry names in name order, dot-files included.
platform::Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return platform::Fail(platform::NewError(platform::OsErrorText("open", dir, errno)));
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Adds every certificate of the PEM text to the pool, DER-encoded.
void AppendCertsFromPEM(std::vector<std::string>& pool, const std::string& pem) {
  for (platform::PemCertificate& c : platform::ReadPemCertificates(pem)) {
    pool.push_back(std::move(c.der));
  }
}

// The listener's state, built once by Start and kept for the life of the process.
struct Listener {
  std::vector<std::string> client_ca_pool;  // DER
  std::unique_ptr<rest::Server> server;
};

Listener& TheListener() {
  static Listener* listener = new Listener();
  return *listener;
}

// The security headers: every reply carries them, the listener's own refusals too.
constexpr std::string_view kHstsHeader = "Strict-Transport-Security";
constexpr std::string_view kHstsValue = "max-age=31536000; includeSubDomains; preload";
constexpr std::string_view kFrameHeader = "x-frame-options";
constexpr std::string_view kFrameValue = "SAMEORIGIN";

// Under a host root only, a test may name another wait for a handler slot, in milliseconds.
constexpr std::string_view kSlotWaitEnv = "QEL_SLOT_WAIT_MS";
constexpr std::chrono::seconds kSlotWait{30};
// A reply whose client takes no byte for this long ends its connection (under a host root, a
// test may name a shorter time, in milliseconds); `writetimeout` bounds the whole reply.
constexpr std::string_view kReplyStallEnv = "QEL_REPLY_STALL_MS";
constexpr std::chrono::seconds kReplyStall{60};

// The slot that each route's calls take (RouteSlotKind), by path. The static tree and what the
// router answers itself never block and need none.
using SlotKinds = std::map<std::string, rest::SlotKind, std::less<>>;
SlotKinds RouteSlotKinds() {
  SlotKinds kinds;
  for (const RouteRow& row : RouteTable()) kinds.emplace(row.path, RouteSlotKind(row));
  return kinds;
}

// The rows of the routes whose calls wait for a shared run before their chain runs, by path.
using AwaitingRows = std::map<std::string, const RouteRow*, std::less<>>;
AwaitingRows RouteAwaitingRows() {
  AwaitingRows rows;
  for (const RouteRow& row : RouteTable()) {
    if (row.await != nullptr) rows.emplace(row.path, &row);
  }
  return rows;
}

// Names in the log what the TLS settings leave out or weaken; the listener applies them as they
// are all the same.
void LogTLSFindings(const rest::TLSSettings& tls) {
  const rest::TLSFindings found = rest::CheckTLSSettings(tls);
  qlog::LogFields lf{qlog::kModDrest, qlog::kOpInit};
  auto version = [](std::uint16_t v) { return tlscipher::VersionName(v).value_or("?"); };
  for (std::uint16_t suite : found.lacking_suites) {
    lf.Warnf("cipher.config names the cipher suite %s, which the TLS library lacks: it is skipped",
             tlscipher::CipherSuiteName(suite).value_or("?"));
  }
  if (found.no_tls12_suite) {
    lf.Errorf(
        "cipher.config names no cipher suite that TLS 1.2 can use with the server's key: every "
        "TLS 1.2 handshake fails");
  }
  if (found.min_above_max) {
    lf.Errorf("tls.config's minimum version %s lies above its maximum %s: every handshake fails",
              version(tls.min_version), version(tls.max_version));
  }
  if (found.security_level_lowered) {
    lf.Warnf(
        "tls.config's minimum version %s lies below TLS 1.2: the TLS library's security level is "
        "lowered to 0 for every connection",
        version(tls.min_version));
  }
}

}  // namespace

rest::Handler hstsMiddleware(rest::Handler inner) {
  return [inner = std::move(inner)](rest::ResponseWriter& w, rest::Request& r) {
    w.header().Set(kHstsHeader, kHstsValue);
    inner(w, r);
  };
}

rest::Handler XFrameOptionHandler(rest::Handler inner) {
  return [inner = std::move(inner)](rest::ResponseWriter& w, rest::Request& r) {
    w.header().Set(kFrameHeader, kFrameValue);
    inner(w, r);
  };
}

platform::Err Start(const std::string& port, int64_t readheadertimeout, int64_t writetimeout) {
  const std::string cert_path = platform::HostPath(platform::kServerCertFile);
  const std::string key_path = platform::HostPath(platform::kServerKeyFile);
  const std::string ca_dir = platform::HostPath(platform::kRootCADir);
  qlog::LogFields lf{qlog::kModDrest, qlog::kOpInit};

  std::vector<rest::Route> routes = routesInit();
  rest::Handler router =
      rest::NewRouter(std::move(routes), true, platform::HostPath(platform::kStaticDir));

  rest::CORSOptions cors_options;
  cors_options.allowed_origin = cors::GetCORSOptions(cert_path);
  cors_options.allowed_methods = {"GET", "HEAD", "POST", "PUT", "OPTIONS", "DELETE"};
  cors_options.allow_credentials = true;

  lf.Infof("Initializing Configuration Service via HTTPs listener");

  Listener& listener = TheListener();
  auto entries = ReadDirNames(ca_dir);
  if (!entries) {
    lf.Errorf("Failed to read rootCAs from directory %s", ca_dir);
    StartFailed("Failed to read rootCAs from directory " + ca_dir, entries.error());
    return entries.error();
  }
  if (entries->empty()) {
    platform::WriteStderrLine("No root CA files in rootdir -  " + ca_dir);
    lf.Fatalf("No root CA files in rootdir -  %s", ca_dir);
  }
  for (const std::string& name : *entries) {
    auto pem = platform::ReadFile(ca_dir + name);
    if (!pem) {
      qlog::LogFields{qlog::kModDrest, qlog::kOpInit, pem.error()}.Errorf(
          "Error while reading ca certificate from certs/rootCAs/%s", name);
      continue;
    }
    AppendCertsFromPEM(listener.client_ca_pool, *pem);
  }

  rest::TLSSettings tls;
  tls.cert_file = cert_path;
  tls.key_file = key_path;
  if (auto suites = tlscipher::GetCipherSuit("server"); !suites) {
    qlog::LogFields{qlog::kModDrest, qlog::kOpInit, suites.error()}.Errorf(
        "Error while getting cipher suit");
  } else {
    lf.Debugf("CipherSuit from config file %+v", *suites);
    tls.cipher_suites = *suites;
  }
  tls.min_version = tlscipher::GetMinVersion("server");
  tls.max_version = tlscipher::GetMaxVersion("server");
  tls.curves = tlscipher::GetCurvePreferences("server");
  tls.client_cas = listener.client_ca_pool;
  LogTLSFindings(tls);

  rest::Handler chain =
      hstsMiddleware(XFrameOptionHandler(rest::CORS(std::move(cors_options), std::move(router))));

  rest::ServerConfig config;
  config.addr = ":" + port;
  config.read_timeout = std::chrono::seconds(30);
  config.read_header_timeout = Seconds(readheadertimeout);
  config.write_timeout = Seconds(writetimeout);
  config.reply_stall_timeout = platform::HostRootShorterTime(kReplyStallEnv, kReplyStall);
  config.tls = std::move(tls);
  config.handler = std::move(chain);
  // The route handlers may block in programs, databases and directories; the static tree and
  // what the router answers itself do not, and are served whatever the routes' handlers do.
  config.slot_kind = [kinds = RouteSlotKinds()](const rest::Request& r) {
    auto it = r.method == "POST" ? kinds.find(r.path) : kinds.end();
    return it == kinds.end() ? rest::SlotKind::kNone : it->second;
  };
  config.max_slot_wait = platform::HostRootTime(kSlotWaitEnv, kSlotWait);
  config.await = [rows = RouteAwaitingRows()](rest::Request& r) -> rest::AwaitStart {
    auto it = r.method == "POST" ? rows.find(r.path) : rows.end();
    return it == rows.end() ? nullptr : AwaitedRun(*it->second, r);
  };
  config.own_reply_headers = {{std::string(kHstsHeader), std::string(kHstsValue)},
                              {std::string(kFrameHeader), std::string(kFrameValue)}};
  listener.server = std::make_unique<rest::Server>(std::move(config));

  if (platform::Err err =
          qjwt::InitializeByKeyPair(qjwt::KeyStoreCertificate, cert_path, key_path)) {
    qlog::LogFields{qlog::kModDrest, qlog::kOpInit, err}.Errorf("Failed to read certificates %s",
                                                                cert_path);
    StartFailed("Failed to read certificates " + cert_path, err);
    return err;
  }

  std::thread([server = listener.server.get()] {
    qlog::LogFields task{qlog::kModDrest, qlog::kOpInit};
    task.Infof("Starting starting secure listener");
    platform::Err err = server->ListenAndServeTLS();
    StartFailed("Error while starting secure Confguration Service listener", err);
    qlog::LogFields{qlog::kModDrest, qlog::kOpInit, err}.Fatalf(
        "Error while starting secure Confguration Service listener");
  }).detach();
  return nullptr;
}

}  // namespace configrest
