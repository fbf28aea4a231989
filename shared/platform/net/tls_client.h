#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "shared/platform/net/ossl.h"
#include "shared/platform/os/fd.h"
#include "shared/platform/text/error.h"

namespace platform {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The error of a read or write whose deadline passed ("i/o timeout"); IsTimeout tells it apart.
Err TimeoutError();
bool IsTimeout(const Err& err);

// Splits "host:port" or "[v6]:port" as network addresses are written; the brackets are dropped.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// A byte stream with deadlines. Read returns at least one byte, 0 at the end of the stream, or
// an error (TimeoutError when the deadline passed with nothing read; bytes already buffered are
// kept for the next call). One reader and one writer may run at the same time; Shutdown may be
// called from any thread and makes pending and later reads and writes fail promptly.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<size_t> Read(char* buf, size_t n, Deadline deadline) = 0;
  // Writes all of data or fails.
  virtual Err Write(std::string_view data, Deadline deadline) = 0;
  virtual void Shutdown() = 0;
};

// Opens a TCP connection to host:port (each resolved address in turn) within the time-out.
// Returns the connected socket, non-blocking. A port other than decimal
// digits from 1 to 65535 fails ("dial tcp host:119315: invalid port") with nothing dialled.
Result<UniqueFd> TcpDial(std::string_view host, std::string_view port,
                         std::chrono::milliseconds timeout);

// A plain stream over a connected socket; owns and closes the descriptor.
class FdStream final : public Stream {
 public:
  explicit FdStream(UniqueFd fd);
  Result<size_t> Read(char* buf, size_t n, Deadline deadline) override;
  Err Write(std::string_view data, Deadline deadline) override;
  void Shutdown() override;

 private:
  UniqueFd fd_;
};

// Client side of a TLS connection. The peer is always verified: its chain against the CA file
// and its certificate against server_name, checked as an IP address when it is one and as a
// DNS name (also sent as SNI) otherwise.
struct TlsClientConfig {
  std::string ca_file;            // PEM file (at most 1 MiB); every certificate in it is an anchor
  std::string cert_file;          // PEM client certificate (chain); empty sends none
  std::string key_file;           // PEM private key of cert_file
  uint16_t min_version = 0x0303;  // protocol numbers as on the wire (TLS 1.2 = 0x0303)
  uint16_t max_version = 0x0304;
  std::string server_name;
};

class TlsStream final : public Stream {
 public:
  // Runs the handshake on the connected socket fd, which the stream owns from here on (it is
  // closed on failure too).
  static Result<std::unique_ptr<TlsStream>> Handshake(UniqueFd fd, const TlsClientConfig& config,
                                                      Deadline deadline);
  Result<size_t> Read(char* buf, size_t n, Deadline deadline) override;
  Err Write(std::string_view data, Deadline deadline) override;
  void Shutdown() override;
  // The negotiated protocol version (0x0303 for TLS 1.2).
  uint16_t Version() const;

 private:
  TlsStream(UniqueFd fd, SslPtr ssl) : fd_(std::move(fd)), ssl_(std::move(ssl)) {}
  // Declared first, so that the SSL object goes before the socket it writes to.
  UniqueFd fd_;
  SslPtr ssl_;
  // OpenSSL objects are not safe for a concurrent read and write: every call into ssl_ holds
  // this lock, waits on the socket happen outside it.
  mutable std::mutex mu_;
};

// None when the file can be opened for reading, else its open error as file reads elsewhere
// give it ("open <path>: no such file or directory").
Err CheckReadable(const std::string& path);

// Loads a PEM client certificate (with any chain behind it) and its PEM private key into an
// OpenSSL context, both files read with ReadNamedFile: their read errors first ("open <path>:
// ...", "read <path>: not a regular file", "read <path>: file too large"), then "tls: failed to
// find any PEM data in certificate input" (or "key input") and "tls: private key does not match
// public key".
Err UseClientCertificate(SSL_CTX* ctx, const std::string& cert_file, const std::string& key_file);

// Makes the certificates of a PEM file (read with ReadNamedFile) trust anchors of an OpenSSL
// context: the read error, or "tls: no certificates in CA file <path>" when it holds none.
Err UseTrustAnchors(SSL_CTX* ctx, const std::string& ca_file);

// TCP dial with the time-out, then the TLS handshake within the same time-out.
Result<std::unique_ptr<Stream>> DialTls(std::string_view host, std::string_view port,
                                        std::chrono::milliseconds timeout,
                                        const TlsClientConfig& config);

}  // namespace platform
