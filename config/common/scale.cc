#include "config/common/scale.h"

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

#include "config/common/keys_db.h"
#include "config/common/request_values.h"
#include "microservices/common/crypt/crypt.h"
#include "shared/platform/json/json.h"
#include "shared/platform/net/http_client.h"
#include "shared/platform/os/env.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/platform/os/run.h"
#include "shared/platform/text/uuid.h"
#include "shared/qjwt/client/client.h"
#include "shared/qjwt/pem.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/datascale.h"
#include "shared/qzk/qzk.h"
#include "shared/vxterr/error.h"

namespace common {
namespace {

using platform::Err;
using platform::Fail;

constexpr std::chrono::milliseconds kKeyExchangeTimeout{300'000};
// The most of a key-exchange reply that is read; the answer is one UUID.
constexpr std::size_t kMaxKeyExchangeHeader = 64 << 10;
constexpr std::size_t kMaxKeyExchangeBody = 1 << 20;
std::atomic<std::chrono::milliseconds::rep> key_exchange_timeout{kKeyExchangeTimeout.count()};

qlog::LogFields Log(std::string_view module, std::string_view op, Err err = nullptr) {
  return qlog::LogFields{std::string(module), std::string(op), std::move(err)};
}

bool IsDigits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The port the key exchange dials: always 8105, except that a run under a host root may name
// another one, so that two services of one machine can play both ends.
std::string KeyExchangePort() {
  if (!platform::HostRoot().empty()) {
    if (auto port = platform::LookupEnv(kKeyExchangePortEnv); port && IsDigits(*port)) {
      return *port;
    }
  }
  return std::string(kKeyExchangePort);
}

// Runs the scale script with the arguments after its path; a missing script is its look-up
// error, a failed run "ErrInternalError" with the standard-error text.
Err RunScaleScript(std::vector<std::string> args) {
  const std::string script = platform::HostPath(platform::kScaleConfigScript);
  bool missing = false;
  if (Err err = platform::Stat(script, &missing); missing) {
    Log(qlog::kModQelConfig, qlog::kOpRead, err)
        .Errorf("Scale configuration script not found: %v", err);
    return err;
  }
  args.insert(args.begin(), script);
  platform::RunResult r = platform::RunProgram({.args = std::move(args)});
  if (r.error) {
    Err err = vxterr::New(vxterr::ErrInternalError, r.err, r.error);
    Log(qlog::kModQelConfig, qlog::kOpRead, err).Errorf("Writing : %v", err);
    return err;
  }
  Log(qlog::kModQelConfig, qlog::kOpRead).Debug(r.out);
  return nullptr;
}

Err ResponseDecodeFailed(Err cause) {
  Err err = vxterr::New(vxterr::ErrInternalError, "Error while decoding the certificate response",
                        std::move(cause));
  Log(qlog::kModQelConfig, qlog::kOpRead, err).Error();
  return err;
}

Err FetchFailed(Err cause) {
  Log(qlog::kModQelConfig, qlog::kOpExecute, cause).Debugf("Unable to fetch values from service");
  return vxterr::New(vxterr::ErrContactingPolicyFailed, "Unable to fetch values from service",
                     std::move(cause));
}

}  // namespace

bool IsPeerHost(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Err RegisterScaleServer(const ServerCertBundle& bundle) {
  if (!IsPeerHost(bundle.QelServer)) {
    Err err = vxterr::New(vxterr::ErrInvalidInput,
                          "Invalid qelserver: a host name or an IPv4 address is expected");
    Log(qlog::kModQelConfig, qlog::kOpExecute, err).Error(err);
    return err;
  }
  if (Err err = CreateChainCerts()) return err;

  const std::string public_path =
      platform::HostPath(platform::kKeyPairDir) + std::string(qcrypt::kPublicKeyFile);
  auto pem = platform::ReadFile(public_path);
  if (!pem) {
    Log(qlog::kModQelConfig, qlog::kOpInit, pem.error())
        .Errorf("Failed to initialize the public key");
    return pem.error();
  }
  auto der = qjwt::FirstPemBlock(*pem);
  if (!der) {
    Log(qlog::kModQelConfig, qlog::kOpInit).Errorf("Failed to decode the public key");
    return platform::NewError("Failed to decode the public key");
  }

  CertInfoReq exchange;
  exchange.ZkUri = bundle.ZkUri;
  exchange.Key.data = std::move(*der);
  platform::HttpRequest request;
  request.method = "POST";
  request.url =
      "https://" + bundle.QelServer + ":" + KeyExchangePort() + std::string(kKeyExchangePath);
  request.headers = {{"Content-Type", "application/json; charset=UTF-8"}};
  request.body = platform::JsonEncode(exchange);
  // The system's trust anchors and default TLS versions; the service's own certificate as the
  // client certificate, which the main server requires.
  request.tls.cert_file = platform::HostPath(platform::kServerCertFile);
  request.tls.key_file = platform::HostPath(platform::kServerKeyFile);
  request.timeout = std::chrono::milliseconds(key_exchange_timeout.load());
  // Only a 200 reply's body is read, and no more than the bound of it: whatever the peer sends
  // neither holds the request past its status nor grows the service's memory.
  request.body_only_for_status = 200;
  request.max_header_bytes = kMaxKeyExchangeHeader;
  request.max_body_bytes = kMaxKeyExchangeBody;

  auto reply = platform::HttpDo(request);
  if (!reply) {
    switch (platform::HttpFailureOf(reply.error())) {
      case platform::HttpFailure::kBuild:
        Log(qlog::kModQelConfig, qlog::kOpCreate, reply.error())
            .Debugf("Unable to create client request");
        return vxterr::New(vxterr::ErrUnableToCreateNewRequest, "Unable to create client request",
                           reply.error());
      case platform::HttpFailure::kBody:
        return ResponseDecodeFailed(reply.error());
      case platform::HttpFailure::kTransport:
        break;
    }
    return FetchFailed(reply.error());
  }
  if (reply->status != 200) return FetchFailed(nullptr);

  CertInfoResp answer;
  if (Err err = platform::JsonDecode(reply->body, answer)) return ResponseDecodeFailed(err);
  // The UUID becomes an argument of the scale script: only the canonical form passes.
  if (!platform::IsCanonicalUUID(answer.Uuid)) {
    return ResponseDecodeFailed(platform::NewError("the reply's uuid is not a canonical UUID"));
  }
  return RunScaleScript({"-type", "config", "-uuid", answer.Uuid});
}

platform::Result<std::string> RegisterScaleWithQEL(const CertInfoReq& req) {
  if (Err err = CheckRequestValues(ValueRule::kOneLine, {{"zk_uri", req.ZkUri}})) return Fail(err);
  // The service's own store, when it has one, holds the copy: an address from the body never
  // reaches the shared connection or "ZK_URI", so no caller can point the service's later store
  // use (and its digest credential) elsewhere. Only a service with no store of its own uses the
  // request's, through a connection of this request alone.
  std::optional<std::string> own = qzk::SharedConnectionAddresses();
  if (!own) {
    if (std::string uri = platform::GetEnv("ZK_URI"); !uri.empty()) own = std::move(uri);
  }
  std::optional<qzk::RequestConnection> request_store;
  if (own) {
    if (!req.ZkUri.empty() && req.ZkUri != *own) {
      Log(qlog::kModQelConfig, qlog::kOpRead)
          .Debugf("The key exchange's zk_uri %s is not used: the service's own store %s holds the "
                  "copy",
                  req.ZkUri, *own);
    }
  } else {
    request_store.emplace(req.ZkUri);
  }
  platform::PrintLine("Zookeeper URI:: " + (own ? *own : req.ZkUri));

  if (Err err = qjwtclient::InitPublicKey(platform::HostPath(platform::kKeyPairDir))) {
    Log(qlog::kModQelConfig, qlog::kOpInit, err).Errorf("Failed to initialize the verify keys");
    return Fail(err);
  }
  std::string wrapped;
  {
    // The load and the wrap see the same key.
    qcrypt::KeyLock keys = qcrypt::LockKeys();
    // A key read from the request's store serves this wrap alone: the service keeps the key
    // state it had.
    std::optional<qcrypt::KeyStateKeeper> keep;
    if (request_store) keep.emplace(keys);
    if (Err err = keys.InitQELKeys()) {
      Log(qlog::kModQelConfig, qlog::kOpInit, err).Errorf("Failed to initialize the QEL key");
      return Fail(err);
    }
    auto copy = keys.WrapQELKeyWithPublicKey(req.Key.data);
    if (!copy) {
      Log(qlog::kModQelConfig, qlog::kOpInit, copy.error()).Errorf("Failed to encrypt the QEL key");
      return Fail(copy.error());
    }
    wrapped = std::move(*copy);
  }
  auto uuid = platform::NewRandomUUID();
  if (!uuid) {
    Log(qlog::kModQelConfig, qlog::kOpCreate, uuid.error()).Error(uuid.error());
    return Fail(uuid.error());
  }
  if (Err err = qzk::SetServerKeyConfig(*uuid, wrapped)) {
    Log(qlog::kModQelConfig, qlog::kOpCreate, err).Error(err);
    return Fail(err);
  }
  return *uuid;
}

Err UpdateConfigurationFileOnScale(const ScaleConfiguration& c) {
  if (Err err = CheckRequestValues(ValueRule::kOneLine, {{"zkUri", c.ZkUri},
                                                         {"qelserver", c.QelServer},
                                                         {"gw_ext", c.GatewayExt},
                                                         {"gw_server", c.GatewayServer},
                                                         {"data_ext", c.DataExt},
                                                         {"data_server", c.DataServer}})) {
    return err;
  }
  return RunScaleScript({"-type", "config", "-zk_uri", c.ZkUri, "-qel_server", c.QelServer,
                         "-gw_external", c.GatewayExt, "-gw_server", c.GatewayServer,
                         "-data_external", c.DataExt, "-data_server", c.DataServer});
}

Err SetDataScaleConfigOnZK(const ScaleDataserverInfo& info) {
  if (Err err = CheckRequestValues(ValueRule::kOneLine, {{"zkUri", info.ZkUri}})) return err;
  platform::SetEnv("ZK_URI", info.ZkUri);
  Log(qlog::kModQelConfig, qlog::kOpRead).Debugf("Zookeeper URI::%s", platform::GetEnv("ZK_URI"));
  const qzk::DataserverInfo record{info.ServerUri, info.Health, info.GatewayUri, info.Agents};
  Err err = info.GatewayUri.empty() ? qzk::SetDataScaleInfoByDataServer(info.ServerUri, record)
                                    : qzk::SetDataScaleInfoByGateway(info.GatewayUri, record);
  if (err) {
    Log(qlog::kModConfig, qlog::kOpDataScaleConfig, err)
        .Errorf("Error while setting datascale configuration");
    return err;
  }
  return nullptr;
}

void SetKeyExchangeTimeout(const std::chrono::milliseconds* timeout) {
  key_exchange_timeout.store((timeout ? *timeout : kKeyExchangeTimeout).count());
}

}  // namespace common
