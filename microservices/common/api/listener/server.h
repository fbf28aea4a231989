#pragma once

// The HTTPS server: HTTP/1.1 over TLS on a dual-stack listening socket. Connections are served
// by a few event loops (one per usable CPU), every connection at the same time and the requests
// of one connection one after another, with real deadlines for the handshake, the header, the
// whole request, the reply, a reply's wait for its client and the idle wait. Handlers may block:
// a handler that takes long gives its loop up to another thread, so no other connection waits
// for it. Connections and the web tree's files never take the last descriptors below the
// open-files limit (descriptors.h).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "microservices/common/api/listener/http.h"
#include "microservices/common/api/listener/loops.h"
#include "shared/platform/text/error.h"

namespace rest {

struct TLSSettings {
  std::string cert_file;  // PEM: every certificate block, the first one the server's own
  std::string key_file;   // PEM: the first private key block
  // IANA identifiers of the permitted TLS 1.2-and-older suites; empty: the library's defaults.
  // TLS 1.3 suites are never restricted.
  std::vector<uint16_t> cipher_suites;
  uint16_t min_version = 0x0303;
  uint16_t max_version = 0x0304;
  // IANA group identifiers; empty: the library's defaults.
  std::vector<uint16_t> curves;
  // DER certificates that client certificates are verified against. Every client is asked for
  // a certificate without being required to send one; a client whose certificate is missing or
  // does not verify is served all the same, and Request::client_cert_verified tells the two
  // apart. A certificate whose extended key usage names only server authentication counts as
  // a client certificate: each server of the product has one certificate for both ends.
  std::vector<std::string> client_cas;
};

// What TLS settings leave out or weaken, as the listener applies them (which it does all the
// same): suites that the TLS library lacks (skipped); TLS 1.2 in the version range but no
// configured suite that TLS 1.2 and the server's key can use (every TLS 1.2 handshake fails);
// a minimum above the maximum (every handshake fails); a minimum below TLS 1.2, for which the
// library's security level is lowered to 0 for every connection.
struct TLSFindings {
  std::vector<uint16_t> lacking_suites;
  bool no_tls12_suite = false;
  bool min_above_max = false;
  bool security_level_lowered = false;
};
TLSFindings CheckTLSSettings(const TLSSettings& tls);

struct ServerConfig {
  // ":" + port (all interfaces, IPv4 and IPv6), or "host:port". The port may be a service
  // name; "0" picks a free port.
  std::string addr;
  // Zero or less means none; the read-header and idle time-outs fall back to read_timeout.
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds read_header_timeout{0};
  // The whole reply, from when it begins to go out.
  std::chrono::nanoseconds write_timeout{0};
  // A reply whose client takes no byte for this long ends its connection, whatever is left of
  // write_timeout; zero or less means none.
  std::chrono::nanoseconds reply_stall_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds idle_timeout{0};
  // Request line and header fields together; beyond it the reply is 431.
  std::size_t max_header_bytes = 1 << 20;
  // Request body; beyond it the reply is 413.
  std::size_t max_body_bytes = 1 << 20;
  // Handlers that may block (in a program, a database or a directory call) hold one of the
  // slots while they run; requests beyond them wait, holding no thread, until a slot they may
  // take is given back. A request is refused with 503 and "Retry-After: 1" when too many wait
  // already, when the bytes that waiting requests hold would pass their bound with its own, or
  // once it has waited max_slot_wait. slot_kind tells which slot a request needs (unset: any
  // slot, for every request); kNone requests are served at once, whatever the slots' handlers
  // do.
  SlotLimits slots;
  std::chrono::nanoseconds max_slot_wait = std::chrono::seconds(30);
  std::function<SlotKind(const Request&)> slot_kind;
  // Work that some requests wait for before their handler runs, holding no slot and no thread
  // meanwhile (a run that many requests share): await(r) gives the work's start, or nothing for
  // a request without such work. Once the work is done, its result is in Request::awaited and
  // the request is served at once, without a slot. A request whose client goes away meanwhile
  // is dropped; what it holds counts against the bound of what waiting requests hold.
  std::function<AwaitStart(Request&)> await;
  // Header fields that the listener's own replies carry (its refusals: 400, 413, 431, 503 and
  // the others), in the form that the handler's replies carry them.
  std::vector<std::pair<std::string, std::string>> own_reply_headers;
  TLSSettings tls;
  Handler handler;
};

class Server {
 public:
  explicit Server(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens, and starts the event loops; returns the port bound.
  platform::Result<int> Listen();
  // Loads the certificate and key and accepts connections on the first loop, which hands them
  // to the loops in turn; the calling thread waits meanwhile. Returns only with the error that
  // stopped accepting. A server that has listened runs until the process ends.
  platform::Err ServeTLS();
  // Listen, then ServeTLS.
  platform::Err ListenAndServeTLS();

  struct Impl;  // defined by the server alone

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace rest
