#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/platform/text/error.h"

// A small directory client: LDAP over TLS, simple bind, base-object search, modify, close.
namespace qldap {

// Result codes callers act on (RFC 4511), and the client's own code for a connection that could
// not be made or was lost.
inline constexpr int kSuccess = 0;
inline constexpr int kNoSuchAttribute = 16;
inline constexpr int kConstraintViolation = 19;
inline constexpr int kAttributeOrValueExists = 20;
inline constexpr int kNoSuchObject = 32;
inline constexpr int kInvalidCredentials = 49;
inline constexpr int kInsufficientAccessRights = 50;
inline constexpr int kNetworkError = 200;

// The detail of a lost connection: an operation on a connection that the server, the network or
// Close ended.
inline constexpr char kConnectionClosed[] = "ldap: connection closed";

// A failed directory operation: its result code and detail, as
// `LDAP Result Code 49 "Invalid credentials": <detail>` (no ": " when the detail is empty).
// Neither a password nor any other credential ever enters the detail.
class LdapError final : public platform::ErrorValue {
 public:
  LdapError(int code, std::string detail) : code_(code), detail_(std::move(detail)) {}
  std::string Error() const override;
  int ResultCode() const { return code_; }
  const std::string& Detail() const { return detail_; }

 private:
  int code_;
  std::string detail_;
};

platform::Err NewLdapError(int code, std::string detail);
// The result code of a directory error; -1 for any other error and for none.
int ResultCode(const platform::Err& err);
// The name of a result code ("Invalid credentials", "Network Error").
std::string ResultName(int code);

struct Attribute {
  std::string name;  // as the directory returned it
  std::vector<std::string> values;
};

struct Entry {
  std::string dn;  // as the directory returned it
  std::vector<Attribute> attributes;
  // The attribute whose name equals name exactly (case-sensitive), or nullptr.
  const Attribute* Find(std::string_view name) const;
};

// One change of a modify request; the values are the attribute's values for kAdd and kReplace,
// and the values to remove for kDelete (none: the whole attribute).
struct Modification {
  enum class Op { kAdd = 0, kDelete = 1, kReplace = 2 };
  Op op = Op::kReplace;
  std::string attribute;
  std::vector<std::string> values;
};

// One connection to a directory. Safe to use from several threads: requests on one connection
// run one after another. Each request waits at most the time-out of its dial (DialOptions) for
// its answer; a request that is not answered in time fails with kNetworkError ("ldap: bind: no
// answer within 60s") and ends the connection, since an answer arriving later could no longer
// be told from the answer to the next request.
class Conn {
 public:
  virtual ~Conn() = default;
  // Simple bind. An empty password is refused by the caller's rules, never sent from here: it
  // would be an unauthenticated bind that the directory accepts without checking anything.
  virtual platform::Err Bind(std::string_view dn, std::string_view password) = 0;
  // Base-object search: no size or time limit, aliases never dereferenced, values wanted. A
  // search that matches nothing gives no entries and no error.
  virtual platform::Result<std::vector<Entry>> SearchBase(
      std::string_view base, std::string_view filter,
      const std::vector<std::string>& attributes) = 0;
  virtual platform::Err Modify(std::string_view dn, const std::vector<Modification>& changes) = 0;
  // Ends the connection; later requests fail with kNetworkError and kConnectionClosed.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
};

// Trust anchors for the server's certificate: the certificates among the PEM blocks of a file's
// text, and nothing else (no system roots). A text without certificates gives an empty pool,
// with which every handshake fails.
class TrustPool {
 public:
  TrustPool() = default;
  static TrustPool FromPEM(std::string_view text);
  // The certificates, PEM-encoded one after another.
  const std::string& pem() const { return pem_; }
  int size() const { return count_; }

 private:
  std::string pem_;
  int count_ = 0;
};

// The time-out of a dial and of each request after it.
inline constexpr std::chrono::seconds kTimeout{60};

struct DialOptions {
  TrustPool pool;
  // The name the server's certificate must hold (an IP address is checked as one).
  std::string server_name;
  uint16_t min_version = 0x0303;  // TLS protocol numbers as on the wire (1.2 = 0x0303)
  uint16_t max_version = 0x0304;
  // Bounds the TCP connection and the TLS handshake together, and then each request on the
  // connection on its own: a directory that accepts the connection and never answers holds a
  // caller no longer than this.
  std::chrono::milliseconds timeout = kTimeout;
};

// Connects over TCP to address ("host:port" with a port of 1 to 65535, used as given) and
// completes the TLS handshake, the server verified against the pool and the server name.
// Failures are kNetworkError errors whose detail is the dial or handshake failure
// ("dial tcp 127.0.0.1:1: connect: connection refused", "tls: handshake: i/o timeout",
// "dial tcp: address 127.0.0.1:70000: invalid port").
platform::Result<std::shared_ptr<Conn>> Dial(std::string_view address, const DialOptions& options);

// What Dial calls in place of the real client once set: tests of the code above the client put
// one here (FakeConns over a FakeDirectory, or a dialer that shortens the options and calls
// DialReal). nullptr restores the real client.
using Dialer = std::function<platform::Result<std::shared_ptr<Conn>>(std::string_view address,
                                                                     const DialOptions& options)>;
void SetDialer(Dialer dialer);
// The real client, whatever the dialer.
platform::Result<std::shared_ptr<Conn>> DialReal(std::string_view address,
                                                 const DialOptions& options);

}  // namespace qldap
