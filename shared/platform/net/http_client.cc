/*
 * Runs one blocking HTTP/1.1 request through libcurl and words failures in the style of Go's
 * net/http. HttpDo checks the URL before any traffic, configures a curl handle, and lets the
 * callbacks fill one Transfer: the header and body callbacks collect the response and may cut it
 * short, while the TLS callbacks note what the handshake showed. Afterwards the stop reason is
 * judged before curl's own code, because a deliberate stop also comes back as a curl error. Other
 * failures go to TransferError, which combines curl's code with the TLS notes to find the cause
 * and its kind.
 */
#include "shared/platform/net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/platform/net/ossl.h"
#include "shared/platform/net/tls_client.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/platform/text/quote.h"
#include "shared/platform/text/strings.h"
#include "shared/platform/text/timefmt.h"

namespace platform {
namespace {

// The kind travels inside the error value, apart from the text, and HttpFailureOf gets it back
// with a downcast.
class HttpErrorValue final : public ErrorValue {
 public:
  HttpErrorValue(HttpFailure kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  std::string Error() const override { return text_; }
  HttpFailure kind() const { return kind_; }

 private:
  HttpFailure kind_;
  std::string text_;
};

Err HttpError(HttpFailure kind, std::string text) {
  return std::make_shared<HttpErrorValue>(kind, std::move(text));
}

// Concurrent first requests wait here until curl's global setup has finished, and later ones pass
// straight through.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The method as client errors name it: "Post", "Get".
std::string MethodWord(std::string_view method) {
  if (method.empty()) return "Get";
  return ToUpper(method.substr(0, 1)) + ToLower(method.substr(1));
}

// The parts of an absolute URL that the checks below need.
struct UrlParts {
  std::string scheme;     // lower case; empty when the URL has none
  std::string authority;  // between "//" and the path, userinfo included
  // Offset of the authority in the whole URL, so that RedactedUrl can edit the original string;
  // npos when there is no "//".
  size_t authority_pos = std::string::npos;
};

UrlParts SplitUrl(std::string_view url) {
  UrlParts p;
  size_t i = 0;
  while (i < url.size() && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  // A scheme has to start with a letter and end at a colon. Otherwise the URL is left whole, and
  // npos in i records that no prefix was removed.
  if (i > 0 && i < url.size() && url[i] == ':' &&
      std::isalpha(static_cast<unsigned char>(url[0]))) {
    p.scheme = ToLower(url.substr(0, i));
    url.remove_prefix(i + 1);
  } else {
    i = std::string_view::npos;
  }
  if (url.starts_with("//")) {
    size_t start = (i == std::string_view::npos ? 0 : i + 1) + 2;
    std::string_view rest = url.substr(2);
    p.authority = std::string(rest.substr(0, rest.find_first_of("/?#")));
    p.authority_pos = start;
  }
  return p;
}

// The URL as error texts show it: a password in the userinfo becomes "***".
std::string RedactedUrl(const std::string& url) {
  UrlParts p = SplitUrl(url);
  // The last '@' ends the userinfo, so a password that itself holds a raw '@' is masked in full.
  size_t at = p.authority.rfind('@');
  if (at == std::string::npos) return url;
  size_t colon = p.authority.find(':');
  // A first colon behind the '@' introduces a port, so there is no password to hide.
  if (colon == std::string::npos || colon > at) return url;
  std::string out = url;
  out.replace(p.authority_pos + colon + 1, at - colon - 1, "***");
  return out;
}

// Bytes from 0x80 up pass, which lets UTF-8 host names through.
bool GoHostChar(unsigned char c) {
  if (std::isalnum(c) || c >= 0x80) return true;
  static constexpr std::string_view kAllowed = "!$&'()*+,;=:[]<>\"-_.~%";
  return kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
}

// The checks the platform makes before a request is sent: a failure here means nothing went
// out. Returns the build or transport error, or none.
Err CheckUrl(const HttpRequest& req, const std::string& shown) {
  const std::string& url = req.url;
  auto build = [&](const std::string& why) {
    return HttpError(HttpFailure::kBuild, "parse " + Quote(url) + ": " + why);
  };
  auto transport = [&](const std::string& why) {
    return HttpError(HttpFailure::kTransport,
                     MethodWord(req.method) + " " + Quote(shown) + ": " + why);
  };
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return build("net/url: invalid control character in URL");
  }
  UrlParts p = SplitUrl(url);
  if (p.scheme.empty()) {
    // Without a scheme, a colon before the first slash is ambiguous: "1a:80/x" is refused here,
    // while "/a:b" passes and fails later for its empty scheme.
    std::string_view first = std::string_view(url).substr(0, url.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return build("first path segment in URL cannot contain colon");
    }
  }
  std::string_view host = p.authority;
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  size_t colon = host.rfind(':');
  // A colon followed by "]" is part of an IPv6 literal: "[::1]" has no port, "[::1]:80" has port
  // "80". An empty port, as in "h:", passes the digit check.
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    for (char c : port) {
      if (c < '0' || c > '9')
        return build("invalid port " + Quote(host.substr(colon)) + " after host");
    }
    host = host.substr(0, colon);
  }
  for (unsigned char c : host) {
    if (!GoHostChar(c)) {
      return build("invalid character " + Quote(std::string(1, static_cast<char>(c))) +
                   " in host name");
    }
  }
  // Comes after the syntax checks, so a malformed URL is reported as a build failure even when its
  // scheme is unsupported too.
  if (p.scheme != "http" && p.scheme != "https") {
    return transport("unsupported protocol scheme " + Quote(p.scheme));
  }
  if (host.empty()) return transport("http: no Host in request URL");
  return nullptr;
}

// What the TLS callbacks saw of one connection.
struct TlsSeen {
  // The first chain error. If it is still X509_V_OK when the peer was refused, VerifyText takes
  // the host name to be the cause.
  long verify_error = X509_V_OK;
  X509Ptr leaf;              // the peer's certificate
  X509Ptr failed;            // the certificate at the first verification error
  // Starts at -1 because 0 is a real alert code, "close notify".
  int alert = -1;            // the code of a fatal alert the peer sent
  std::string first_record;  // the first five bytes received
  bool have_first_record = false;
  Err cert_error;  // the client certificate or key could not be loaded
};

// Why a callback ended a transfer early; the library then reports a write error.
enum class Stop { kNone, kStatus, kHeaderTooLarge, kBodyTooLarge };

// Everything one transfer collects.
struct Transfer {
  const HttpRequest* req = nullptr;
  HttpResponse resp;
  // Set once the header of the final response has ended. It decides whether a later failure counts
  // as one of the body or of the transport.
  bool headers_done = false;
  // Runs on across interim and redirected responses, because HeaderCallback replaces resp but
  // leaves this sum alone.
  std::size_t header_bytes = 0;
  Stop stop = Stop::kNone;
  TlsSeen tls;
};

// Whether the header announces a body longer than the bound. A length that is no number is
// left to the library, which refuses it.
bool AnnouncedTooLong(const HttpResponse& resp, std::size_t bound) {
  const std::string field = resp.Header("Content-Length");
  std::string_view length = TrimSpace(std::string_view(field));
  if (length.empty() || length.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  while (length.size() > 1 && length.front() == '0') length.remove_prefix(1);
  // Nineteen digits fit in 64 bits, so the loop below cannot overflow. Longer numbers count as too
  // long without being computed; leading zeros were dropped first so that they do not add to the
  // length.
  if (length.size() > 19) return true;
  std::uint64_t n = 0;
  for (char c : length) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n > bound;
}

// One slot index for the whole process, reserved on first use; the static's initialization is
// thread-safe.
int TlsIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The record hangs on the SSL_CTX, not on the single SSL, because the context is what
// SslContextCallback gets to see. Null means that none was attached.
TlsSeen* SeenOf(const SSL* ssl) {
  return static_cast<TlsSeen*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), TlsIndex()));
}

// Records what verification found; the decision stays the library's.
int VerifyCallback(int ok, X509_STORE_CTX* store) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  TlsSeen* seen = ssl ? SeenOf(ssl) : nullptr;
  if (!seen) return ok;
  // OpenSSL lends these certificates for the duration of the callback. The extra reference keeps
  // them alive for VerifyText, which runs after the transfer has failed.
  if (!seen->leaf) {
    if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
      X509_up_ref(leaf);
      seen->leaf.reset(leaf);
    }
  }
  // Later errors often follow from the first, so the first one is kept as the cause.
  if (!ok && seen->verify_error == X509_V_OK) {
    seen->verify_error = X509_STORE_CTX_get_error(store);
    if (X509* cert = X509_STORE_CTX_get_current_cert(store)) {
      X509_up_ref(cert);
      seen->failed.reset(cert);
    }
  }
  return ok;
}

// For a received alert, ret holds the level in its high byte and the code in its low byte: 0x0228
// is fatal (2) with code 40, "handshake failure". Warnings are ignored, and the first fatal alert
// wins.
void InfoCallback(const SSL* ssl, int where, int ret) {
  if (!(where & SSL_CB_READ_ALERT) || (ret >> 8) != SSL3_AL_FATAL) return;
  if (TlsSeen* seen = SeenOf(ssl); seen && seen->alert < 0) seen->alert = ret & 0xff;
}

// Sees the five-byte header of incoming records. Five bytes are just enough to recognize "HTTP/",
// the start of a plain-text answer, which TransferError looks for.
void MsgCallback(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl, void*) {
  if (write_p || content_type != SSL3_RT_HEADER || len < 5) return;
  if (TlsSeen* seen = SeenOf(ssl); seen && !seen->have_first_record) {
    seen->have_first_record = true;
    seen->first_record.assign(static_cast<const char*>(buf), 5);
  }
}

// Curl calls this with a context it has already configured, before the handshake. The hooks have
// to be in place by then, or the handshake would leave no notes.
CURLcode SslContextCallback(CURL*, void* ctx_ptr, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ctx_ptr);
  SSL_CTX_set_ex_data(ctx, TlsIndex(), &t->tls);
  // OpenSSL sets mode and callback together, so curl's mode is read back and passed on; another
  // value would change whether the peer is verified.
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), VerifyCallback);
  SSL_CTX_set_info_callback(ctx, InfoCallback);
  SSL_CTX_set_msg_callback(ctx, MsgCallback);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  const HttpTls& tls = t->req->tls;
  // One file name alone is enough to try the pair. The error is stored because the returned code
  // cannot carry its text, and TransferError picks it up from there.
  if (!tls.cert_file.empty() || !tls.key_file.empty()) {
    if (Err e = UseClientCertificate(ctx, tls.cert_file, tls.key_file)) {
      t->tls.cert_error = e;
      return CURLE_SSL_CERTPROBLEM;
    }
  }
  return CURLE_OK;
}

// Returning a count other than the one received makes curl end the transfer, so t->stop has to be
// set first to tell HttpDo why.
size_t WriteCallback(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bound = t->req->max_body_bytes;
  // Subtracting avoids an overflow in the sum, and cannot wrap because the body held so far is
  // within the bound. With a bound of 10 and 8 bytes held, a chunk of 3 exceeds the 2 left and is
  // dropped whole. A bound of 0 means no limit.
  if (bound != 0 && size * n > bound - t->resp.body.size()) {
    t->stop = Stop::kBodyTooLarge;
    return 0;
  }
  t->resp.body.append(data, size * n);
  return size * n;
}

// Curl hands over one header line at a time, status lines and the closing blank line included. The
// status line starts a response, fields are added to it, and the blank line decides whether it is
// the final one.
size_t HeaderCallback(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const HttpRequest& req = *t->req;
  // Counts the raw bytes, line ends included, before anything is parsed.
  t->header_bytes += size * n;
  if (req.max_header_bytes != 0 && t->header_bytes > req.max_header_bytes) {
    t->stop = Stop::kHeaderTooLarge;
    return 0;
  }
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response: an interim one or the next of a redirect replaces what came before.
    t->resp = HttpResponse{};
    t->headers_done = false;
    // "HTTP/1.1 404 Not Found" gives the status text "404 Not Found" and the status 404. At most
    // three digits are read, and a line without a number leaves the status 0.
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    t->resp.status_text = std::string(rest);
    int code = 0;
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      code = code * 10 + (rest[i] - '0');
    }
    t->resp.status = code;
  } else if (line.empty()) {
    // Done unless another response follows: an interim one, or a redirect being followed.
    const int st = t->resp.status;
    // This should name the same redirects that curl follows. A 302 without a Location is final,
    // and so is a 302 when redirects are not followed.
    const bool redirect = t->req->follow_redirects && !t->resp.Header("Location").empty() &&
                          (st == 301 || st == 302 || st == 303 || st == 307 || st == 308);
    t->headers_done = st >= 200 && !redirect;
    // Ends the transfer before the body when the caller wants bodies for one status alone. HttpDo
    // hands the response out as a success.
    if (t->headers_done && req.body_only_for_status != 0 && st != req.body_only_for_status) {
      t->stop = Stop::kStatus;
      return 0;
    }
    // Refuses an announced oversize body before reading it. One sent without a length is caught by
    // WriteCallback as it grows.
    if (t->headers_done && req.max_body_bytes != 0 &&
        AnnouncedTooLong(t->resp, req.max_body_bytes)) {
      t->stop = Stop::kBodyTooLarge;
      return 0;
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    // Repeated fields are kept in order of arrival. A line without a colon matches no branch and
    // is dropped.
    t->resp.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

long SslVersionOption(uint16_t min, uint16_t max) {
  auto lo = [](uint16_t v) -> long {
    switch (v) {
      case 0x0301:
        return CURL_SSLVERSION_TLSv1_0;
      case 0x0302:
        return CURL_SSLVERSION_TLSv1_1;
      case 0x0303:
        return CURL_SSLVERSION_TLSv1_2;
      default:
        return CURL_SSLVERSION_TLSv1_3;
    }
  };
  auto hi = [](uint16_t v) -> long {
    switch (v) {
      case 0x0301:
        return CURL_SSLVERSION_MAX_TLSv1_0;
      case 0x0302:
        return CURL_SSLVERSION_MAX_TLSv1_1;
      case 0x0303:
        return CURL_SSLVERSION_MAX_TLSv1_2;
      default:
        return CURL_SSLVERSION_MAX_TLSv1_3;
    }
  };
  return lo(min) | hi(max);
}

// ASN1_TIME_to_tm yields UTC, which is what makes the fixed "Z" correct. A time that cannot be
// read becomes "?", so the error text still gets built.
std::string UtcRFC3339(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Expects an IPv6 address without brackets, the form HostAndPort returns; "[::1]" would not count
// as an address.
bool IsIp(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Goes by the stored length, since ASN.1 strings may contain zero bytes.
std::string AsnText(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// Four bytes are an IPv4 address and sixteen an IPv6 one; other lengths leave the "?".
std::string IpText(const ASN1_OCTET_STRING* s) {
  char buf[INET6_ADDRSTRLEN] = "?";
  const unsigned char* d = ASN1_STRING_get0_data(s);
  if (ASN1_STRING_length(s) == 4) ::inet_ntop(AF_INET, d, buf, sizeof buf);
  if (ASN1_STRING_length(s) == 16) ::inet_ntop(AF_INET6, d, buf, sizeof buf);
  return buf;
}

// Starting at -1 searches from the beginning, so the first common name is used. A name without one
// gives "".
std::string CommonName(const X509_NAME* name) {
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  return AsnText(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
}

// The platform's text for a certificate that does not name the host that was dialled.
std::string HostnameText(X509* cert, const std::string& host) {
  std::vector<std::string> dns, ips;
  GeneralNamesPtr sans(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  // Records that the extension exists, whatever it holds. A certificate with just an e-mail entry
  // has one, so it skips the legacy text and ends at "not valid for any names".
  const bool has_san = sans != nullptr;
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans.get(), i);
    if (gn->type == GEN_DNS) dns.push_back(AsnText(gn->d.dNSName));
    if (gn->type == GEN_IPADD) ips.push_back(IpText(gn->d.iPAddress));
  }
  if (!has_san && ToLower(CommonName(X509_get_subject_name(cert))) == ToLower(host)) {
    return "x509: certificate relies on legacy Common Name field, use SANs instead";
  }
  std::vector<std::string>* names = &dns;
  // An IP host is compared with IP entries alone, so the DNS names of the certificate are left out
  // of the text.
  if (IsIp(host)) {
    if (ips.empty()) {
      return "x509: cannot validate certificate for " + host +
             " because it doesn't contain any IP SANs";
    }
    names = &ips;
  }
  std::string valid;
  for (const auto& n : *names) valid += (valid.empty() ? "" : ", ") + n;
  if (valid.empty())
    return "x509: certificate is not valid for any names, but wanted to match " + host;
  return "x509: certificate is valid for " + valid + ", not " + host;
}

// The platform's text for a peer whose certificate did not verify.
std::string VerifyText(const TlsSeen& seen, const std::string& host) {
  // The leaf's validity period is checked before its chain.
  if (seen.leaf) {
    // Above zero means that the start still lies ahead. OpenSSL returns 0 for a time it cannot
    // parse, so such a certificate falls through to the recorded error.
    if (X509_cmp_current_time(X509_get0_notBefore(seen.leaf.get())) > 0) {
      return "x509: certificate has expired or is not yet valid: current time " +
             FormatRFC3339Local(std::chrono::system_clock::now()) + " is before " +
             UtcRFC3339(X509_get0_notBefore(seen.leaf.get()));
    }
    if (X509_cmp_current_time(X509_get0_notAfter(seen.leaf.get())) < 0) {
      return "x509: certificate has expired or is not yet valid: current time " +
             FormatRFC3339Local(std::chrono::system_clock::now()) + " is after " +
             UtcRFC3339(X509_get0_notAfter(seen.leaf.get()));
    }
  }
  switch (seen.verify_error) {
    // The chain held and yet the peer was refused, which leaves the host name as the cause.
    case X509_V_OK:
      return seen.leaf ? HostnameText(seen.leaf.get(), host)
                       : "x509: certificate verification failed";
    // The different ways in which a chain fails to end at a trusted anchor share one text.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "x509: certificate signed by unknown authority";
    // Names the issuer of the certificate whose signature failed, which VerifyCallback saved;
    // without one the quoted name is empty.
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return "x509: certificate signed by unknown authority (possibly because of "
             "\"crypto/rsa: verification error\" while trying to verify candidate authority "
             "certificate " +
             Quote(seen.failed ? CommonName(X509_get_issuer_name(seen.failed.get())) : "") + ")";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return seen.leaf ? HostnameText(seen.leaf.get(), host)
                       : "x509: certificate verification failed";
    case X509_V_ERR_INVALID_PURPOSE:
      return "x509: certificate specifies an incompatible key usage";
    default:
      return std::string("x509: ") + X509_verify_cert_error_string(seen.verify_error);
  }
}

// The platform's names of TLS alerts.
std::string AlertText(int code) {
  static const std::map<int, std::string_view> kNames = {
      {0, "close notify"},
      {10, "unexpected message"},
      {20, "bad record MAC"},
      {21, "decryption failed"},
      {22, "record overflow"},
      {30, "decompression failure"},
      {40, "handshake failure"},
      {42, "bad certificate"},
      {43, "unsupported certificate"},
      {44, "revoked certificate"},
      {45, "expired certificate"},
      {46, "unknown certificate"},
      {47, "illegal parameter"},
      {48, "unknown certificate authority"},
      {49, "access denied"},
      {50, "error decoding message"},
      {51, "error decrypting message"},
      {60, "export restriction"},
      {70, "protocol version not supported"},
      {71, "insufficient security level"},
      {80, "internal error"},
      {86, "inappropriate fallback"},
      {90, "user canceled"},
      {100, "no renegotiation"},
      {109, "missing extension"},
      {110, "unsupported extension"},
      {111, "certificate unobtainable"},
      {112, "unrecognized name"},
      {113, "bad certificate status response"},
      {114, "bad certificate hash value"},
      {115, "unknown PSK identity"},
      {116, "certificate required"},
      {120, "no application protocol"},
  };
  // A code missing from the table keeps its number, as in "alert(99)".
  auto it = kNames.find(code);
  return it == kNames.end() ? "alert(" + std::to_string(code) + ")" : std::string(it->second);
}

// One deleter serves three curl types; overload resolution picks the matching release function.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The host (without brackets) and port of a URL, the scheme's port when it names none.
std::pair<std::string, std::string> HostAndPort(const std::string& text) {
  std::pair<std::string, std::string> out;
  std::unique_ptr<CURLU, CurlFree> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return out;
  char* part = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) out.first = part;
  curl_free(part);
  // Cleared so that a failed second query cannot lead to the first string being freed twice.
  part = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out.second = part;
  }
  curl_free(part);
  std::string& host = out.first;
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return out;
}

// The cause of a failed transfer, in the platform's words where they can be known.
Err TransferError(CURLcode code, const Transfer& t, CURL* curl, const char* detail,
                  const std::string& method, const std::string& url) {
  const auto [host, port] = HostAndPort(url);
  // Curl fills the buffer for some failures only; an empty one falls back to the general text for
  // the code.
  std::string what = detail[0] ? detail : curl_easy_strerror(code);
  long os_errno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  HttpFailure kind = HttpFailure::kTransport;
  std::string cause;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      cause = "dial tcp: lookup " + host + ": no such host";
      break;
    case CURLE_COULDNT_CONNECT: {
      // The address dialled: the URL's own when it is an IP address; for a name the one the
      // library tried, which it reports only when no earlier connection was made.
      std::string addr = host, p = port;
      long redirects = 0;
      curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
      char* ip = nullptr;
      long remote_port = 0;
      if (!IsIp(host) && redirects == 0 &&
          curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip &&
          curl_easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &remote_port) == CURLE_OK &&
          remote_port != 0) {
        addr = ip;
        p = std::to_string(remote_port);
      }
      // HostAndPort removed the brackets, and an IPv6 address needs them in front of a port: "::1"
      // and "443" become "[::1]:443".
      if (addr.find(':') != std::string::npos) addr = "[" + addr + "]";
      cause = "dial tcp " + addr + ":" + p +
              ": connect: " + (os_errno ? ErrnoText(static_cast<int>(os_errno)) : what);
      break;
    }
    case CURLE_OPERATION_TIMEDOUT:
      // The same timeout has two meanings. Before the header is complete the request got no
      // answer; after it the body was cut off, and that text goes out without method and URL.
      if (t.headers_done) {
        return HttpError(HttpFailure::kBody,
                         "context deadline exceeded (Client.Timeout or context cancellation "
                         "while reading body)");
      }
      cause = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      cause = VerifyText(t.tls, host);
      break;
    case CURLE_SSL_CACERT_BADFILE:
      // A readable file without a single certificate: a pool with no anchors trusts nobody.
      cause = "x509: certificate signed by unknown authority";
      break;
    case CURLE_SSL_CERTPROBLEM:
      cause = t.tls.cert_error ? t.tls.cert_error->Error() : "tls: " + what;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      // The number matches the limit that HttpDo sets with CURLOPT_MAXREDIRS.
      cause = "stopped after 10 redirects";
      break;
    case CURLE_GOT_NOTHING:
      cause = "EOF";
      break;
    case CURLE_PARTIAL_FILE:
      cause = "unexpected EOF";
      break;
    default:
      // The order matters: "HTTP/" would also pass the record test further down, and its more
      // exact text would be lost.
      if (t.tls.have_first_record && t.tls.first_record == "HTTP/") {
        cause = "http: server gave HTTP response to HTTPS client";
      } else if (t.tls.alert >= 0) {
        cause = "remote error: tls: " + AlertText(t.tls.alert);
      } else if (code == CURLE_SSL_CONNECT_ERROR && t.tls.have_first_record &&
                 t.tls.first_record[0] != 0x16 && t.tls.first_record[0] != 0x15) {
        cause = "tls: first record does not look like a TLS handshake";
      } else if ((code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR) && os_errno != 0) {
        cause = std::string(code == CURLE_RECV_ERROR ? "read: " : "write: ") +
                ErrnoText(static_cast<int>(os_errno));
      } else {
        cause = what;
      }
  }
  if (t.headers_done) kind = HttpFailure::kBody;
  if (kind == HttpFailure::kBody) return HttpError(kind, cause);
  return HttpError(kind, MethodWord(method) + " " + Quote(RedactedUrl(url)) + ": " + cause);
}

bool HasHeader(const HttpRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (ToLower(k) == ToLower(name)) return true;
  }
  return false;
}

}  // namespace

// Gives the same texts for a verification done outside this client. The extra references leave the
// caller's own untouched, and either certificate may be null. No host is known here, so the texts
// that name one get an empty string.
std::string X509VerifyText(X509* leaf, long verify_error, X509* failed) {
  TlsSeen seen;  // holds references of its own
  if (leaf && X509_up_ref(leaf) == 1) seen.leaf.reset(leaf);
  if (failed && X509_up_ref(failed) == 1) seen.failed.reset(failed);
  seen.verify_error = verify_error;
  return VerifyText(seen, "");
}

// Ignores case and returns the first match. An absent field and an empty one both give "".
std::string HttpResponse::Header(std::string_view name) const {
  const std::string want = ToLower(name);
  for (const auto& [k, v] : headers) {
    if (ToLower(k) == want) return v;
  }
  return "";
}

// An error of another type, or a null one, counts as a transport failure.
HttpFailure HttpFailureOf(const Err& err) {
  if (auto* e = dynamic_cast<const HttpErrorValue*>(err.get())) return e->kind();
  return HttpFailure::kTransport;
}

// Returns any complete response as a success, 4xx and 5xx included; an error means that no usable
// response arrived.
Result<HttpResponse> HttpDo(const HttpRequest& req) {
  GlobalInit();
  const std::string shown = RedactedUrl(req.url);
  if (Err e = CheckUrl(req, shown)) return Fail(e);
  const std::string method = req.method.empty() ? "GET" : req.method;
  auto fail = [&](const std::string& cause) {
    return Fail(
        HttpError(HttpFailure::kTransport, MethodWord(method) + " " + Quote(shown) + ": " + cause));
  };

  std::unique_ptr<CURLU, CurlFree> url(curl_url());
  if (!url) return fail("out of memory");
  // Curl's parser has rules beyond those of CheckUrl, so a URL can still be refused here, again as
  // a build failure.
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0)) {
    return Fail(
        HttpError(HttpFailure::kBuild, "parse " + Quote(req.url) + ": " + curl_url_strerror(uc)));
  }
  const bool https = SplitUrl(req.url).scheme == "https";
  const std::string ca_file = req.tls.ca_file.empty() ? HostPath(kSystemCABundle) : req.tls.ca_file;
  // A CA file the caller names is read here, with the bound of named files, and handed to the
  // library as text; the system bundle is the library's to read.
  std::string ca_pem;
  if (!req.tls.ca_file.empty()) {
    auto pem = ReadNamedFile(ca_file);
    // For a plain URL an unreadable CA file is let pass, since TLS comes into play only if a
    // redirect leads to HTTPS.
    if (!pem && https) return fail(pem.error()->Error());
    if (pem) ca_pem = std::move(*pem);
  } else if (https) {
    // Checked ahead of the transfer so that the error tells why the bundle cannot be opened.
    if (Err e = CheckReadable(ca_file)) return fail(e->Error());
  }

  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("out of memory");
  CURL* c = curl.get();
  Transfer t;
  t.req = &req;
  char detail[CURL_ERROR_SIZE] = "";

  // Curl uses this handle without copying it. It is declared before the curl handle and so is
  // destroyed after it.
  curl_easy_setopt(c, CURLOPT_CURLU, url.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps a Location header from steering the transfer to another protocol that curl supports,
  // such as file.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Proxies named in the environment are not for this service's own requests.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // The limit covers the whole transfer, redirects and body included. Zero or less leaves curl's
  // default, which is no limit.
  if (req.timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  }
  if (req.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  // Also for plain URLs, so that a followed redirect to HTTPS is held to the same settings.
  {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (req.tls.ca_file.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
    } else {
      // With the copy flag curl takes its own bytes, so the blob may go out of scope at the end of
      // this branch.
      curl_blob blob{ca_pem.data(), ca_pem.size(), CURL_BLOB_COPY};
      // Clears the default bundle path, so that the given text is the sole source of anchors.
      curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }
    // Only the given anchors: not the library's built-in directory as well.
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_SSLVERSION,
                     SslVersionOption(req.tls.min_version, req.tls.max_version));
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, SslContextCallback);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t);
  }

  // A GET that carries a body goes to the last branch, where it is sent like a POST under the name
  // GET.
  if (method == "GET" && req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    // Tells curl that no body will follow; under a custom method name it would wait for the
    // announced bytes.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // Curl keeps the pointer and does not copy, so req.body has to stay unchanged until the
    // transfer ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // A POST that is redirected by 301, 302 or 303 becomes a GET, as with the platform; a
    // method named here would be kept for the new request.
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // The caller's fields as given; the library's own "Accept", "Expect" and form content type
  // are left out unless the caller sets them.
  std::unique_ptr<curl_slist, CurlFree> headers;
  auto add = [&](const std::string& line) {
    // Appending to a list returns its old head. It is released first, because reset with the same
    // pointer would free the list still in use. On null the old list stays as it was.
    if (curl_slist* head = curl_slist_append(headers.get(), line.c_str())) {
      (void)headers.release();
      headers.reset(head);
    }
  };
  for (const auto& [name, value] : req.headers) {
    // Curl reads "Name:" as an order to leave the field out, and "Name;" as a field to send with
    // an empty value.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    // The bare "Name:" form suppresses curl's own value, so it is added just for names the caller
    // did not set.
    if (!HasHeader(req, name)) add(std::string(name) + ":");
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);
  // Has to come before the test of rc, which holds a write error after each of these stops and
  // would hide the real reason.
  switch (t.stop) {
    case Stop::kNone:
      break;
    case Stop::kStatus:
      // The status and the fields are complete, and the body is empty because the transfer ended
      // before it.
      return std::move(t.resp);
    case Stop::kHeaderTooLarge:
      return fail("net/http: server response headers exceeded " +
                  std::to_string(req.max_header_bytes) + " bytes; aborted");
    case Stop::kBodyTooLarge:
      return Fail(HttpError(HttpFailure::kBody, "net/http: server response body exceeded " +
                                                    std::to_string(req.max_body_bytes) +
                                                    " bytes; aborted"));
  }
  if (rc != CURLE_OK) {
    // After a redirect the failure is that of the request to the new place.
    std::string failed_url = req.url, failed_method = method;
    // The method can change along with the URL: a POST redirected by 302 to a host that is down is
    // reported as a Get of the new address.
    if (req.follow_redirects) {
      char* text = nullptr;
      if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &text) == CURLE_OK && text) {
        failed_url = text;
      }
      text = nullptr;
      if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_METHOD, &text) == CURLE_OK && text) {
        failed_method = text;
      }
    }
    // The URL goes in unmasked, because TransferError needs it for the host and masks it when it
    // builds the text.
    return Fail(TransferError(rc, t, c, detail, failed_method, failed_url));
  }
  // A member of a local is not moved implicitly, so without std::move the whole body would be
  // copied.
  return std::move(t.resp);
}

}  // namespace platform
