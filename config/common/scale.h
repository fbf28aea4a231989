#pragma once

// Scale servers: the key exchange between a scale server and the main server (each server runs
// both ends), the scale script's configuration and the data-scale records.
//
// The scale-server end posts its public key to the main server; the main server wraps the
// product key under it, stores the copy under a fresh UUID and answers the UUID, which the scale
// server hands to its scale script. Both ends are this system: the main-server end serves only
// connections that came with a verified client certificate (the handler checks that), and the
// scale-server end presents the service's own certificate.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/platform/json/base64.h"
#include "shared/platform/json/json.h"
#include "shared/platform/text/error.h"

namespace common {

// The main server's end of the key exchange, always on this port of the named server.
inline constexpr std::string_view kKeyExchangePath = "/api/v1/config/registerscalewithqel";
inline constexpr std::string_view kKeyExchangePort = "8105";
// Under a host root only (tests, local runs): a port the key exchange dials instead.
inline constexpr std::string_view kKeyExchangePortEnv = "QEL_KEYEXCHANGE_PORT";

// The body of the scale-server end. Only ZkUri and QelServer are used.
struct ServerCertBundle {
  std::string ZkUri;
  std::string QelServer;
  std::string Cn;
  std::string San;
  bool UpdateLocalCert = false;
  std::string Path;

  template <class V>
  void Fields(V& v) {
    v("zk_uri", ZkUri);
    v("qelserver", QelServer);
    v("cn", Cn);
    v("san", San);
    v("updatelocalcert", UpdateLocalCert);
    v("path", Path);
  }
};

// The key-exchange request between servers: the requester's PKCS #1 DER public key, which the
// log keeps out as it keeps out the keys of other requests.
struct CertInfoReq {
  std::string ZkUri;
  platform::Bytes Key;
  bool Configured = false;
  std::string Uuid;

  template <class V>
  void Fields(V& v) {
    v("zk_uri", ZkUri);
    v("key", Key, platform::kJsonSecret);
    v("configured", Configured);
    v("uuid", Uuid);
  }
};

// Its reply: the UUID naming the stored copy.
struct CertInfoResp {
  std::string Uuid;

  template <class V>
  void Fields(V& v) {
    v("uuid", Uuid);
  }
};

// The scale server's settings. Its addresses of the installation's servers count as secret: the
// log keeps them out.
struct ScaleConfiguration {
  std::string QelServer;
  std::string ZkUri;
  std::string GatewayExt;
  std::string GatewayServer;
  std::string DataExt;
  std::string DataServer;
  std::string ServerIP;

  template <class V>
  void Fields(V& v) {
    constexpr int kSecret = platform::kJsonSecret;
    v("qelserver", QelServer, kSecret);
    v("zkUri", ZkUri, kSecret);
    v("gw_ext", GatewayExt, kSecret);
    v("gw_server", GatewayServer, kSecret);
    v("data_ext", DataExt, kSecret);
    v("data_server", DataServer, kSecret);
    v("server_ip", ServerIP, kSecret);
  }
};

struct ScaleDataserverInfo {
  std::string ServerUri;
  std::string Health;
  std::string GatewayUri;
  std::optional<std::vector<std::string>> Agents;
  std::string ZkUri;

  template <class V>
  void Fields(V& v) {
    v("server_uri", ServerUri);
    v("health", Health);
    v("gateway_uri", GatewayUri);
    v("agents", Agents);
    v("zkUri", ZkUri);
  }
};

// Whether text may name the main server in the key-exchange URL: a host name or an IPv4
// address (letters, digits, "-", "_" and "."; at most 253 characters), so that it can never
// change the URL's user, port, path, query or fragment.
bool IsPeerHost(std::string_view text);

// Scale-server end: makes sure the key pair exists, posts the public key to the main server
// named by bundle.QelServer and runs the scale script with the UUID of its reply. A "qelserver"
// that is no host name is "ErrInvalidInput" with nothing done.
platform::Err RegisterScaleServer(const ServerCertBundle& bundle);

// Main-server end, for a request with Configured false: loads the keys, wraps the product key
// under the posted key and stores it under a new UUID, which it returns. The copy goes to the
// service's own store (the open shared connection, else "ZK_URI"), and the request's zk_uri is
// then not used; only a service with neither uses zk_uri, through a connection of this request
// alone that is closed when it returns, and a key loaded through it is not kept. The process
// environment and the shared connection never change. A store address that holds NUL, CR or LF
// or is longer than 4,096 bytes is "ErrInvalidInput" with nothing done.
platform::Result<std::string> RegisterScaleWithQEL(const CertInfoReq& req);

// Runs the scale script with "-type config" and the configuration's six values; one that holds NUL,
// CR or LF or is longer than 4,096 bytes is "ErrInvalidInput", nothing run.
platform::Err UpdateConfigurationFileOnScale(const ScaleConfiguration& config);

// Sets "ZK_URI" and records the data server: in its gateway's list when GatewayUri is given,
// else as a record of its own. A store address that holds NUL, CR or LF or is longer than 4,096
// bytes is "ErrInvalidInput" with nothing done.
platform::Err SetDataScaleConfigOnZK(const ScaleDataserverInfo& info);

// The key exchange's time limit (300 s), replaced by tests; nullptr restores it.
void SetKeyExchangeTimeout(const std::chrono::milliseconds* timeout);

}  // namespace common
