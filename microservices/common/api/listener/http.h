#pragma once

// The HTTP request and reply types that the server hands to every route's chain, shared by the
// router, the wrappers and the handlers.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/platform/text/error.h"

namespace rest {

// "content-type" -> "Content-Type": the first letter and every letter after "-" upper case,
// the rest lower case. Keys holding a blank or other invalid characters are kept as given.
std::string CanonicalHeaderKey(std::string_view key);

// Header fields in arrival order, keys canonical. Get gives the first value.
class Header {
 public:
  void Add(std::string_view key, std::string_view value);
  void Set(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  std::string Get(std::string_view key) const;
  // The first value of the key, or null: Get without a copy.
  const std::string* Find(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The most of a request's target (or its path, or its URL) that a log line shows: the rest is
// cut and marked (platform::AppendCut), as the request trace cuts a header value.
inline constexpr std::size_t kMaxLoggedTarget = 4 << 10;

class RequestContext;  // microservices/common/api/rest/context.h

// Form values by name, each name's values in arrival order (microservices/common/api/rest/form.h
// builds them).
using FormValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// What the route frame keeps for one request while the route's chain runs; rest::Adapt empties
// it once the chain has ended, however it ended.
struct RequestValues {
  // The request's form once built, and how many bytes of the body building it read.
  std::optional<FormValues> form;
  std::size_t form_body_size = 0;
  // The request context; none until the chain's rest::WithContext has made it.
  std::shared_ptr<RequestContext> context;
};

// What the work that a request waited for gave it (ServerConfig::await): a text, or the error
// that the work ended with.
using AwaitResult = platform::Result<std::string>;

struct Request {
  std::string method;
  std::string target;        // the request-target as the client sent it
  std::string path;          // the percent-decoded path
  std::string raw_path;      // the path as sent, when its escaping differs from the canonical one
  std::string raw_query;     // the text after "?", undecoded
  bool force_query = false;  // a "?" with nothing after it
  std::string proto = "HTTP/1.1";
  std::string host;
  std::string remote_addr;  // "ip:port"
  // The connection came with a client certificate that verified against the listener's
  // client CA pool. Clients are asked for one but need not send it.
  bool client_cert_verified = false;
  Header header;
  std::string body;
  RequestValues values;
  // Set by the listener while the handler runs: tells whether the client has closed its
  // connection, so that a handler waiting for shared work can leave without starting it.
  std::function<bool()> client_gone;
  bool ClientGone() const { return client_gone && client_gone(); }
  // The result of the work that the listener had the request wait for before its handler ran
  // (ServerConfig::await); none when there was none.
  std::optional<AwaitResult> awaited;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The reply's header fields; changes after the first Write or WriteHeader have no effect.
  virtual Header& header() = 0;
  // Sends the status (200 when never called); a second call is ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending status 200 first when no status was set.
  virtual void Write(std::string_view data) = 0;
  // Sends the status and, as body bytes, length bytes of the open file fd from offset; false,
  // with nothing sent, when they cannot be read. A writer may read them only as the body goes
  // out, from a descriptor of its own (fd stays the caller's). This one reads them at once and
  // writes them through Write.
  virtual bool WriteFile(int status, int fd, std::int64_t offset, std::int64_t length);
};

// Reads length bytes of the open file fd from offset into out; false when they cannot all be
// read (the file is shorter, or reading fails).
bool ReadFileRange(int fd, std::int64_t offset, std::int64_t length, std::string& out);

// A handler that writes its reply itself.
using Handler = std::function<void(ResponseWriter&, Request&)>;
// A route handler: writes its reply and returns no error, or writes nothing and returns one.
using HandlerFunc = std::function<platform::Err(ResponseWriter&, Request&)>;
// Wraps a handler in another.
using Adapter = std::function<Handler(Handler)>;

// Work that a request waits for before its handler runs (ServerConfig::await). It is begun
// with `done`, which it calls once, from any thread, with its result, and `gone`, which tells
// at any time and from any thread whether the request's client has gone meanwhile.
using AwaitDone = std::function<void(AwaitResult result)>;
using AwaitStart = std::function<void(AwaitDone done, std::function<bool()> gone)>;

}  // namespace rest
