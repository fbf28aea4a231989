#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "shared/platform/text/error.h"

namespace mq {

// Creates the topic on the configured broker cluster: one partition, one replica per entry of
// the broker list. A broker list of a single address (no ",") creates nothing and succeeds.
// The broker's refusal of the topic (it exists already, too few brokers for the replication
// factor, ...) is logged at error level with the topic and the broker's text, and counts as
// success. Settings that cannot be read, brokers that cannot be reached and a request that
// fails as a whole are returned.
platform::Err CreateTopic(std::string_view name);

// The broker settings: the address list ("host:port" joined by ","), whether to speak TLS, and
// an error that may come together with usable settings (the parameter read failed and the
// environment supplied both values).
struct BrokerSettings {
  std::string address;
  bool secure = false;
  platform::Err err;
};

// Reads the broker settings from the parameters kafkauri and kafkasecuremode, or from
// KAFKA_URI and KAFKA_SECURE_MODE when kafkauri is empty or cannot be read.
BrokerSettings getConfig();

// The client's TLS material, as PEM text: trust anchors, client certificate and its key; and
// the lowest TLS version to accept (0: the system's own minimum). Of the version limits the
// Kafka client can keep only a minimum of TLS 1.3 (see AddSecurity in topic.cc).
struct TLSSettings {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
  std::uint16_t min_version = 0;
};

// Reads the CA file and loads the client certificate and key, each found first under "certs/"
// in the working directory, then in the service's configuration directory; the minimum version
// from the TLS settings file.
platform::Result<TLSSettings> initTLS();

// The same from the given files, each read with platform::ReadNamedFile: the CA file's read
// error (also put in *ca_read_error when given), or the load error of the certificate and key
// pair.
platform::Result<TLSSettings> LoadTLSSettings(const std::string& ca_file,
                                              const std::string& cert_file,
                                              const std::string& key_file,
                                              platform::Err* ca_read_error = nullptr);

// A broker list whose addresses name ports from 1 to 65535 (or none, the client's default):
// the client library would wrap 119315 to 53779. Otherwise the plain error naming the address.
platform::Err CheckBrokerPorts(std::string_view brokers);

// Proves that the broker list ("host:port" joined by ",") answers: a client on the list (over
// TLS with the material when given) waits until one broker has answered a metadata request,
// and is closed again. Fails when every broker connection failed or none answered within the
// time-out.
platform::Err ProbeBrokers(std::string_view brokers, const TLSSettings* tls,
                           std::chrono::milliseconds timeout);

// False only when a status query of the path reports that it does not exist.
bool doesFileExists(const std::string& path);

// How the brokers are reached, replaced by tests: the reader of the broker settings'
// parameters (the coordination store's when empty) and the pause after a failed attempt to
// reach the brokers (3 s; a sleep when empty). An empty ConnectHooks restores the real ones.
struct ConnectHooks {
  std::function<platform::Result<std::string>(std::string_view name)> param_reader{};
  std::function<void(std::chrono::milliseconds)> pause{};
};
void SetConnectHooks(ConnectHooks hooks);

}  // namespace mq
