#include "shared/mq/topic.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "shared/platform/net/keypair.h"
#include "shared/platform/os/env.h"
#include "shared/platform/os/hook.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/platform/text/strings.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/qzk.h"
#include "shared/tlscipher/client_files.h"
#include "shared/tlscipher/tlscipher.h"
#include "shared/vxterr/error.h"

namespace mq {
namespace {

using platform::Err;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kAdminTimeout{3000};
constexpr int kAttempts = 3;
constexpr milliseconds kPause{3000};
// How often a waiting connection attempt looks at the client's broker events.
constexpr milliseconds kPollSlice{100};

const qlog::LogFields& Log() {
  static const qlog::LogFields fields{qlog::kModMessageQueue, qlog::kOpInit};
  return fields;
}

platform::Hook<ConnectHooks>& TheHooks() {
  // Never destroyed: topic creation may still run on other threads at exit.
  static auto* h = new platform::Hook<ConnectHooks>;
  return *h;
}

void Pause(milliseconds d) {
  const std::function<void(milliseconds)> hook = TheHooks().Get().pause;
  if (hook) {
    hook(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

platform::Result<std::string> GetParam(std::string_view name) {
  const std::function<platform::Result<std::string>(std::string_view)> hook =
      TheHooks().Get().param_reader;
  return hook ? hook(name) : qzk::GetConfigParam(name);
}

using Settings = std::vector<std::pair<std::string, std::string>>;

// What the client reports about its broker connections while an attempt waits for one.
struct BrokerEvents {
  std::mutex mu;
  bool all_down = false;
  std::string last_failure;
  std::string all_down_text;
};

void OnClientError(rd_kafka_t*, int err, const char* reason, void* opaque) {
  auto* events = static_cast<BrokerEvents*>(opaque);
  std::lock_guard lock(events->mu);
  if (err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) {
    events->all_down = true;
    events->all_down_text = reason;
  } else {
    events->last_failure = reason;
  }
}

// The client's own log goes nowhere: this package logs what matters itself.
void Quiet(const rd_kafka_t*, int, const char*, const char*) {}

// A cluster-administration connection: the client handle and what it reported.
struct Admin {
  std::unique_ptr<BrokerEvents> events = std::make_unique<BrokerEvents>();
  std::unique_ptr<rd_kafka_t, decltype(&rd_kafka_destroy)> rk{nullptr, &rd_kafka_destroy};
};

// Opens a client on the settings and waits until one broker has answered a metadata request.
// Fails when every broker connection failed, or when none answered within the time-out.
platform::Result<std::unique_ptr<Admin>> OpenAdmin(const Settings& settings,
                                                   milliseconds timeout = kAdminTimeout) {
  auto admin = std::make_unique<Admin>();
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512];
  for (const auto& [name, value] : settings) {
    if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), errstr, sizeof errstr) !=
        RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return platform::Fail(platform::NewError(errstr));
    }
  }
  rd_kafka_conf_set_opaque(conf, admin->events.get());
  rd_kafka_conf_set_error_cb(conf, OnClientError);
  rd_kafka_conf_set_log_cb(conf, Quiet);
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr);
  if (!rk) {
    rd_kafka_conf_destroy(conf);
    return platform::Fail(platform::NewError(errstr));
  }
  admin->rk.reset(rk);

  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    const auto slice = std::clamp(left, milliseconds(1), kPollSlice);
    const rd_kafka_metadata_t* md = nullptr;
    const rd_kafka_resp_err_t err =
        rd_kafka_metadata(rk, 0, nullptr, &md, static_cast<int>(slice.count()));
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_metadata_destroy(md);
      return admin;
    }
    rd_kafka_poll(rk, 0);
    BrokerEvents& ev = *admin->events;
    std::lock_guard lock(ev.mu);
    if (ev.all_down) {
      return platform::Fail(platform::NewError(
          ev.last_failure.empty() ? ev.all_down_text : ev.all_down_text + ": " + ev.last_failure));
    }
    if (Clock::now() >= deadline) {
      std::string text = rd_kafka_err2str(err);
      if (!ev.last_failure.empty()) text += ": " + ev.last_failure;
      return platform::Fail(platform::NewError(text));
    }
  }
}

// The connection's security settings: TLS with the material, the broker verified against its
// trust anchors and the host dialled; plain TCP without.
void AddSecurity(Settings& settings, const TLSSettings* tls) {
  if (!tls) {
    settings.emplace_back("security.protocol", "plaintext");
    return;
  }
  settings.insert(settings.end(), {
                                      {"security.protocol", "ssl"},
                                      {"ssl.ca.pem", tls->ca_pem},
                                      {"ssl.certificate.pem", tls->cert_pem},
                                      {"ssl.key.pem", tls->key_pem},
                                      {"enable.ssl.certificate.verification", "true"},
                                      // The broker's name must match the host dialled.
                                      {"ssl.endpoint.identification.algorithm", "https"},
                                  });
  // The client library has no setting for the TLS versions. A minimum of TLS 1.3 it keeps all
  // the same: its suites for TLS 1.2 and below are then only pre-shared-key suites, which a
  // client without a pre-shared key never offers, so a broker that cannot speak TLS 1.3 finds
  // no suite in common and the handshake fails. A lower minimum is below the system's own
  // (TLS 1.2), and a maximum cannot be kept: the TLS 1.3 suites are not the library's to set.
  if (tls->min_version >= tlscipher::kVersionTLS13) {
    settings.emplace_back("ssl.cipher.suites", "PSK");
  }
}

// What became of one topic creation: the broker's refusal of the topic, or a failure of the
// request as a whole (no answer, an answer that cannot be read, a request the client would not
// send); neither when the topic was created.
struct Creation {
  Err refusal;
  Err failure;
};

Creation CreateOne(rd_kafka_t* rk, const std::string& name, int replication) {
  char errstr[512];
  std::unique_ptr<rd_kafka_NewTopic_t, decltype(&rd_kafka_NewTopic_destroy)> topic(
      rd_kafka_NewTopic_new(name.c_str(), 1, replication, errstr, sizeof errstr),
      &rd_kafka_NewTopic_destroy);
  if (!topic) return {nullptr, platform::NewError(errstr)};
  std::unique_ptr<rd_kafka_AdminOptions_t, decltype(&rd_kafka_AdminOptions_destroy)> options(
      rd_kafka_AdminOptions_new(rk, RD_KAFKA_ADMIN_OP_CREATETOPICS),
      &rd_kafka_AdminOptions_destroy);
  const int timeout_ms = static_cast<int>(kAdminTimeout.count());
  // The broker is given the same time-out to finish the creation.
  if (rd_kafka_AdminOptions_set_request_timeout(options.get(), timeout_ms, errstr, sizeof errstr) ||
      rd_kafka_AdminOptions_set_operation_timeout(options.get(), timeout_ms, errstr,
                                                  sizeof errstr) ||
      rd_kafka_AdminOptions_set_validate_only(options.get(), 0, errstr, sizeof errstr)) {
    return {nullptr, platform::NewError(errstr)};
  }
  std::unique_ptr<rd_kafka_queue_t, decltype(&rd_kafka_queue_destroy)> queue(
      rd_kafka_queue_new(rk), &rd_kafka_queue_destroy);
  rd_kafka_NewTopic_t* topics[] = {topic.get()};
  rd_kafka_CreateTopics(rk, topics, 1, options.get(), queue.get());
  // The client always delivers a result by the request time-out; the bound is only a guard.
  std::unique_ptr<rd_kafka_event_t, decltype(&rd_kafka_event_destroy)> event(
      rd_kafka_queue_poll(queue.get(), 4 * timeout_ms), &rd_kafka_event_destroy);
  if (!event) return {nullptr, platform::NewError(rd_kafka_err2str(RD_KAFKA_RESP_ERR__TIMED_OUT))};
  if (rd_kafka_event_error(event.get())) {
    return {nullptr, platform::NewError(rd_kafka_event_error_string(event.get()))};
  }
  size_t count = 0;
  const rd_kafka_topic_result_t** results =
      rd_kafka_CreateTopics_result_topics(rd_kafka_event_CreateTopics_result(event.get()), &count);
  for (size_t i = 0; i < count; ++i) {
    if (name != rd_kafka_topic_result_name(results[i])) continue;
    const rd_kafka_resp_err_t err = rd_kafka_topic_result_error(results[i]);
    if (!err) return {};
    std::string text = rd_kafka_err2str(err);
    const char* detail = rd_kafka_topic_result_error_string(results[i]);
    if (detail && *detail && text != detail) text += std::string(" - ") + detail;
    return {platform::NewError(text), nullptr};
  }
  return {nullptr, platform::NewError("no result for topic " + name)};
}

}  // namespace

void SetConnectHooks(ConnectHooks replacement) { TheHooks().Set(std::move(replacement)); }

BrokerSettings getConfig() {
  BrokerSettings out;
  std::string mode;
  auto uri = GetParam("kafkauri");
  if (!uri || uri->empty()) {
    out.address = platform::GetEnv("KAFKA_URI");
    mode = platform::GetEnv("KAFKA_SECURE_MODE");
    if (!uri) out.err = uri.error();
  } else {
    out.address = std::move(*uri);
    auto secure = GetParam("kafkasecuremode");
    if (secure) {
      mode = std::move(*secure);
    } else {
      out.err = secure.error();
    }
  }
  Log().Debugf("Configured Kafka URI: %v, Secure mode: %v \n", out.address, mode);
  if (out.address.empty() || mode.empty()) {
    Log().Errorf("Invalid Kafka details: %v\n", out.err);
    return BrokerSettings{"", false,
                          vxterr::New(vxterr::ErrInvalidInput, "Invalid Kafka details", out.err)};
  }
  std::transform(mode.begin(), mode.end(), mode.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  out.secure = mode != "no";
  return out;
}

bool doesFileExists(const std::string& path) { return tlscipher::doesFileExists(path); }

Err CheckBrokerPorts(std::string_view brokers) {
  std::size_t start = 0;
  while (start <= brokers.size()) {
    std::size_t comma = std::min(brokers.find(',', start), brokers.size());
    std::string_view broker = platform::TrimSpace(brokers.substr(start, comma - start));
    start = comma + 1;
    std::string_view address = broker;
    if (auto scheme = address.find("://"); scheme != std::string_view::npos) {
      address.remove_prefix(scheme + 3);
    }
    std::string_view port;
    if (address.starts_with('[')) {
      const std::size_t close = address.find(']');
      if (close == std::string_view::npos || close + 1 >= address.size() ||
          address[close + 1] != ':') {
        continue;  // no port: the client's default one
      }
      port = address.substr(close + 2);
    } else if (auto colon = address.rfind(':'); colon != std::string_view::npos) {
      port = address.substr(colon + 1);
    } else {
      continue;
    }
    if (!platform::ParsePort(port)) {
      return platform::Errorf("invalid broker address %q: not a port number from 1 to 65535",
                              broker);
    }
  }
  return nullptr;
}

platform::Result<TLSSettings> LoadTLSSettings(const std::string& ca_file,
                                              const std::string& cert_file,
                                              const std::string& key_file, Err* which) {
  TLSSettings tls;
  auto ca = platform::ReadNamedFile(ca_file);
  if (!ca) {
    if (which) *which = ca.error();
    return platform::Fail(ca.error());
  }
  tls.ca_pem = platform::PemCertificates(*ca);
  platform::X509KeyPair pair;
  if (Err err = platform::LoadX509KeyPair(cert_file, key_file, &pair)) return platform::Fail(err);
  tls.cert_pem = std::move(pair.cert_pem);
  tls.key_pem = std::move(pair.key_pem);
  return tls;
}

platform::Result<TLSSettings> initTLS() {
  const tlscipher::ClientFiles files = tlscipher::FindClientFiles();
  Err read_err;
  auto tls = LoadTLSSettings(files.ca_file, files.cert_file, files.key_file, &read_err);
  if (!tls) {
    if (read_err) {
      Log().Errorf("Error while reading CA cert file, %v\n", tls.error());
    } else {
      Log().Errorf("Error while loading certificate and key pair, %v\n", tls.error());
    }
    return tls;
  }
  tls->min_version = tlscipher::GetMinVersion("server");
  return tls;
}

Err ProbeBrokers(std::string_view brokers, const TLSSettings* tls, milliseconds timeout) {
  if (Err err = CheckBrokerPorts(brokers)) return err;
  Settings settings = {
      {"bootstrap.servers", std::string(brokers)},
      {"api.version.request", "true"},
  };
  AddSecurity(settings, tls);
  if (tls && tls->ca_pem.empty())
    return platform::NewError("no trust anchor to verify the brokers' certificates against");
  auto admin = OpenAdmin(settings, timeout);
  return admin ? nullptr : admin.error();  // the client closes with the handle
}

Err CreateTopic(std::string_view topic_name) {
  const std::string name(topic_name);
  BrokerSettings config = getConfig();
  if (config.err) {
    Log().Errorf("Error while getting configured Kafka details, %v\n", config.err);
    return config.err;
  }
  if (config.address.find(',') == std::string::npos) return nullptr;
  if (Err err = CheckBrokerPorts(config.address)) {
    Log().Errorf("Error while getting configured Kafka details, %v\n", err);
    return err;
  }

  Settings settings = {
      {"bootstrap.servers", config.address},
      // The client asks each broker for the protocol versions it speaks and uses the newest
      // that both know.
      {"api.version.request", "true"},
  };
  bool no_anchors = false;
  if (config.secure) {
    auto tls = initTLS();
    if (!tls) {
      Log().Errorf("Error while initializing TLS, %v\n", tls.error());
      return tls.error();
    }
    no_anchors = tls->ca_pem.empty();
    AddSecurity(settings, &*tls);
  } else {
    AddSecurity(settings, nullptr);
  }

  // Every piece counts as a broker, empty ones too; the client itself skips empty pieces.
  const int replication =
      static_cast<int>(std::count(config.address.begin(), config.address.end(), ',')) + 1;

  platform::Result<std::unique_ptr<Admin>> admin = platform::Fail(nullptr);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // An empty pool of trust anchors verifies no broker, so no connection could succeed.
    admin = no_anchors ? platform::Fail(platform::NewError(
                             "no trust anchor to verify the brokers' certificates against"))
                       : OpenAdmin(settings);
    if (admin) break;
    Pause(kPause);
  }
  if (!admin) {
    Log().Errorf("Error while initializing new Kafka ClusterAdmin, %v\n", admin.error());
    return admin.error();
  }

  // The broker's refusal of the topic (it exists already, too few brokers for the replication
  // factor, an invalid name, ...) is only logged: the product starts without it. A request
  // that failed as a whole fails the creation.
  const Creation created = CreateOne((*admin)->rk.get(), name, replication);
  if (Err err = created.failure ? created.failure : created.refusal) {
    Log().Errorf("Error while creating new Kafka topic %s, %v\n", name, err);
  }
  return created.failure;
}

}  // namespace mq
