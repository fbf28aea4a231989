/*
 * Turns compact token text into checked claims and claims into signed text. Parse splits the text
 * at its dots, decodes header and claims, asks the caller's callback for a key, verifies the RSA
 * signature and then judges "exp" and "nbf"; the first stage that fails ends it, and the result
 * keeps what was decoded so far. SignRS256 goes the other way, from claims to JSON to base64url to
 * signature. What outlives a call is the set of fetched digests and a small list of verification
 * contexts per thread.
 */
#include "shared/qjwt/token.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "shared/platform/json/json.h"
#include "shared/platform/net/ossl.h"

namespace qjwt {
namespace {

// A character's position is its six-bit value, so "-" is 62 and "_" is 63. The encoder indexes
// this string and the decoder's table is built from it, which keeps the two in step.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts the alphabet at compile time: one entry per byte value, -1 for a byte outside the
// alphabet, otherwise 0 ("A") to 63 ("_").
constexpr std::array<int8_t, 256> DecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kDecode = DecodeTable();

platform::Err IllegalBase64(size_t at) {
  return platform::NewError("illegal base64 data at input byte " + std::to_string(at));
}

// The token writer refuses NaN and infinities, which JSON cannot hold.
platform::Err CheckFinite(const nlohmann::json& root) {
  // An explicit stack replaces recursion, so deep nesting uses heap and not call stack. The last
  // child pushed is looked at first, so with several bad values the one reported need not be the
  // first in the text.
  std::vector<const nlohmann::json*> todo{&root};
  while (!todo.empty()) {
    const nlohmann::json* v = todo.back();
    todo.pop_back();
    if (v->is_number_float() && !std::isfinite(v->get<double>())) {
      double f = v->get<double>();
      return platform::NewError(std::string("json: unsupported value: ") +
                                (std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf")));
    }
    if (v->is_structured())
      for (const auto& e : *v) todo.push_back(&e);
  }
  return nullptr;
}

const char* KindName(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::null:
      return "null";
    // The numeric types end here. An object would too, but DecodeObject asks only about values
    // that are not objects.
    default:
      return "number";
  }
}

// A decoded value as the claims hold it: every number a double, as the time checks compare them.
// Iterative, so that nesting costs no stack.
nlohmann::json ToClaimValue(const nlohmann::ordered_json& src) {
  using nlohmann::json;
  json root;
  // Each entry pairs a source value with the address its copy goes to, so a destination must not
  // move while its entry waits.
  std::vector<std::pair<const nlohmann::ordered_json*, json*>> todo{{&src, &root}};
  while (!todo.empty()) {
    auto [from, to] = todo.back();
    todo.pop_back();
    switch (from->type()) {
      case json::value_t::object:
        *to = json::object();
        // The target object is a std::map underneath, whose nodes stay in place as further keys
        // are inserted, so the addresses taken here remain good.
        for (const auto& [k, v] : from->items()) todo.emplace_back(&v, &(*to)[k]);
        break;
      case json::value_t::array: {
        *to = json::array();
        auto& items = to->get_ref<json::array_t&>();
        // Full size first, then addresses: growing the array item by item could reallocate it and
        // leave earlier entries pointing at freed memory.
        items.resize(from->size());
        for (size_t i = 0; i < from->size(); ++i) todo.emplace_back(&(*from)[i], &items[i]);
        break;
      }
      // Integers beyond 2^53 lose their last digits here: 9007199254740993 becomes
      // 9007199254740992.
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
      case json::value_t::number_float:
        *to = from->get<double>();
        break;
      case json::value_t::string:
        *to = from->get<std::string>();
        break;
      case json::value_t::boolean:
        *to = from->get<bool>();
        break;
      default:
        *to = nullptr;
    }
  }
  return root;
}

// Builds a decoded value the way the claims hold it (every number a double) in one pass over
// the text. Gives up on anything but well-formed input of modest depth, which the full decoder
// then handles with its own failure texts.
class ClaimBuilder {
 public:
  using json = nlohmann::json;
  json root;

  // These are the parser's callbacks: true lets it go on, false stops it and makes sax_parse
  // return false.
  bool null() { return Put(nullptr); }
  bool boolean(bool b) { return Put(b); }
  bool number_integer(json::number_integer_t v) { return Put(static_cast<double>(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return Put(static_cast<double>(v)); }
  bool number_float(json::number_float_t v, const std::string&) { return Put(v); }
  bool string(std::string& v) { return Put(std::move(v)); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(json::object()); }
  // Finds or creates the member and remembers its address for the value that follows. A repeated
  // key yields the same member, so the last value wins.
  bool key(std::string& k) {
    slot_ = &(*stack_.back())[std::move(k)];
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(json::array()); }
  bool end_array() { return Close(); }
  // The message is dropped because DecodeObject parses the text again to get the failure text it
  // reports.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // With 64 containers open, the next opening bracket gives up and leaves the text to the full
  // decoder; this is no limit on what is accepted.
  static constexpr std::size_t kMaxDepth = 64;

  // Where the next value goes: the root, a new element at the end of the innermost array, or the
  // member named by the last key. Appending may move an array's elements, but only the innermost
  // container grows and its finished children have left the stack, so no pointer on the stack goes
  // stale.
  json* Slot() {
    if (stack_.empty()) return &root;
    json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(nullptr);
      return &top->back();
    }
    return slot_;
  }
  template <class V>
  bool Put(V&& v) {
    *Slot() = std::forward<V>(v);
    return true;
  }
  // The address is pushed only after the empty container has been stored there, so later values
  // land in the tree itself and not in a copy.
  bool Open(json v) {
    if (stack_.size() >= kMaxDepth) return false;
    json* s = Slot();
    *s = std::move(v);
    stack_.push_back(s);
    return true;
  }
  bool Close() {
    stack_.pop_back();
    return true;
  }

  // The open containers from outermost to innermost, all pointing into root. They are borrowed, so
  // root must not be moved before parsing ends.
  std::vector<json*> stack_;
  json* slot_ = nullptr;
};

// Decodes one JSON object (the request decoder's rules: depth limit, first value only); target
// names the value type in the failure text.
platform::Result<nlohmann::json> DecodeObject(const std::string& text, std::string_view target) {
  try {
    ClaimBuilder builder;
    if (nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                                  /*strict=*/false) &&
        builder.root.is_object()) {
      // A plain return would copy the member with its whole tree; only local variables are moved
      // implicitly.
      return std::move(builder.root);
    }
  } catch (const std::exception&) {
  }
  auto parsed = platform::JsonParse(text);
  if (!parsed) {
    std::string why = platform::ErrorText(parsed.error());
    // Both ways of running out of input get one wording, so a cut header such as {"alg": reports
    // the same text as an empty one.
    if (why == "EOF" || why == "unexpected EOF") why = "unexpected end of JSON input";
    return platform::Fail(platform::NewError(why));
  }
  if (!parsed->is_object()) {
    return platform::Fail(platform::NewError("json: cannot unmarshal " +
                                             std::string(KindName(*parsed)) +
                                             " into Go value of type " + std::string(target)));
  }
  // Reached by objects the builder refused but the full decoder took, such as those nested more
  // than 64 deep.
  return ToClaimValue(*parsed);
}

// An exact, case-sensitive match: "rs256" is unknown. Being known only gets a token as far as the
// key callback; VerifyRsa has digests for just the three RS names.
bool IsKnownMethod(std::string_view alg) {
  static constexpr std::array<std::string_view, 14> kKnown = {
      "ES256", "ES384", "ES512", "EdDSA", "HS256", "HS384", "HS512",
      "RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "none"};
  for (auto m : kKnown)
    if (m == alg) return true;
  return false;
}

// The digests, fetched once: an implicit fetch on every use costs a lookup under a lock.
const EVP_MD* Fetched(const char* name) {
  return EVP_MD_fetch(nullptr, name, nullptr);  // kept for the life of the process
}

// The first call fetches all three digests, and initialising function statics is thread-safe. Null
// for another name becomes the "is invalid" failure in VerifyRsa.
const EVP_MD* RsaDigest(std::string_view alg) {
  static const EVP_MD* const sha256 = Fetched("SHA2-256");
  static const EVP_MD* const sha384 = Fetched("SHA2-384");
  static const EVP_MD* const sha512 = Fetched("SHA2-512");
  if (alg == "RS256") return sha256;
  if (alg == "RS384") return sha384;
  if (alg == "RS512") return sha512;
  return nullptr;
}

// Tolerates a null key. A key restricted to PSS has a base id of its own and does not count as RSA
// here.
bool IsRsa(EVP_PKEY* key) { return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

// A verification context for one key, kept per thread: with OpenSSL 3 setting one up costs about
// as much as the RSA operation itself. The entry holds the key, so its address is never reused.
struct VerifyContext {
  PublicKey key;
  platform::PkeyCtxPtr ctx;
};

// Returns a borrowed context, ready for PKCS#1 v1.5 verification, or null when setup fails, in
// which case nothing is kept. Being thread_local, the list needs no lock, and no context is used
// by two threads at once.
EVP_PKEY_CTX* ContextFor(const PublicKey& key) {
  thread_local std::vector<VerifyContext> contexts;
  // Keys match by the address of the key object, so the same key loaded twice gets two entries.
  for (auto& c : contexts)
    if (c.key == key) return c.ctx.get();
  platform::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return nullptr;
  // The entry added first goes, however recently it was used: after A, B, C and D, a fifth key
  // pushes out A. This also releases the list's hold on that key, and pointers returned earlier
  // for it die.
  if (contexts.size() >= 4) contexts.erase(contexts.begin());
  contexts.push_back({key, std::move(ctx)});
  return contexts.back().ctx.get();
}

// RSASSA-PKCS1-v1_5 verification over text.
platform::Err VerifyRsa(std::string_view alg, std::string_view text, std::string_view sig,
                        const PublicKey& key) {
  const EVP_MD* md = RsaDigest(alg);
  if (md == nullptr)
    return platform::NewError("signing method " + std::string(alg) + " is invalid");
  if (!IsRsa(key.get())) return platform::NewError("RSA verify expects *rsa.PublicKey");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_PKEY_CTX* ctx = ContextFor(key);
  // The kept context still carries the digest of its last use, so it is set again on every call;
  // otherwise RS512 after RS256 would be checked with the wrong one. EVP_PKEY_verify takes the
  // hash and not the text, and may return 0 or a negative value on failure, so only 1 counts as
  // success.
  bool ok = ctx != nullptr &&
            EVP_Digest(text.data(), text.size(), digest, &digest_len, md, nullptr) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
            EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            digest, digest_len) == 1;
  if (!ok) return platform::NewError("crypto/rsa: verification error");
  return nullptr;
}

// Unix seconds of a time claim: absent or 0 is none, a fraction is dropped, a value that is not a
// number is a failure. Far-off values saturate.
struct TimeClaim {
  bool present = false;
  int64_t seconds = 0;
  bool bad_type = false;
};

// An absent claim leaves present false and so sets no limit, while null or a string sets bad_type,
// which the callers treat as a failure.
TimeClaim ReadTimeClaim(const Claims& claims, const std::string& name) {
  TimeClaim t;
  auto it = claims.find(name);
  if (it == claims.end()) return t;
  if (!it->second.is_number()) {
    t.bad_type = true;
    return t;
  }
  double f = it->second.get<double>();
  if (f == 0 || std::isnan(f)) return t;
  t.present = true;
  // Rounds down and not towards zero: 200.9 gives 200, -0.5 gives -1. The range is tested before
  // the cast because converting a double that does not fit int64_t is undefined; 1e300 becomes the
  // largest value.
  double s = std::floor(f);
  if (s >= 9.2e18)
    t.seconds = std::numeric_limits<int64_t>::max();
  else if (s <= -9.2e18)
    t.seconds = std::numeric_limits<int64_t>::min();
  else
    t.seconds = static_cast<int64_t>(s);
  return t;
}

}  // namespace

// A token holds from "nbf" up to but not including "exp": with exp 200 it holds at 199 and not at
// 200. "exp" is judged first, so a token failing both counts as expired.
TimeClaimsState CheckTimeClaims(const Claims& claims, int64_t now_unix) {
  TimeClaim exp = ReadTimeClaim(claims, "exp");
  if (exp.bad_type || (exp.present && !(now_unix < exp.seconds))) return TimeClaimsState::kExpired;
  TimeClaim nbf = ReadTimeClaim(claims, "nbf");
  if (nbf.bad_type || (nbf.present && now_unix < nbf.seconds)) return TimeClaimsState::kNotYet;
  return TimeClaimsState::kHold;
}

namespace {

// Takes the result by value and hands it back with the error set, so the decoded parts reach the
// caller beside the failure. The token's valid flag stays false.
ParseResult Failed(ParseResult r, std::string kind, std::string detail, bool expired = false) {
  r.err = std::make_shared<TokenError>(std::move(kind), std::move(detail), expired);
  return r;
}

constexpr std::string_view kMalformed = "token is malformed";
constexpr std::string_view kUnverifiable = "token is unverifiable";

}  // namespace

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  // n bytes need 8n/6 characters rounded up: 1 gives 2, 2 gives 3, 3 gives 4.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
  // bytes.
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // Eight bits fill two characters, the last four bits being zero: "f" is 01100110, which splits
  // into 011001 and 100000, that is 25 and 32, or "Zg".
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    // Sixteen bits fill three characters with two zero bits at the end: the bytes fb ff give 62,
    // 63 and 60, or "-_8".
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

platform::Result<std::string> Base64URLDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // The low bits of acc count how much is still unwritten, as told by bits. For "Zg" acc is 25 *
  // 64 + 32 = 1632 with 12 bits; shifting by 4 gives 102, "f", and four zero bits remain. Older
  // bits fall off the top of the unsigned value harmlessly.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
    int8_t d = kDecode[static_cast<unsigned char>(text[i])];
    if (d < 0) return platform::Fail(IllegalBase64(i));
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // A lone final character, or left-over bits that are not zero, is no canonical encoding.
  if (text.size() % 4 == 1) return platform::Fail(IllegalBase64(text.size() - 1));
  // "Zh" would also yield "f" but leaves 0001 over, so it is refused at byte 1. This way a byte
  // string has just one accepted spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return platform::Fail(IllegalBase64(text.size() - 1));
  return out;
}

platform::Result<std::string> EncodeJSON(const nlohmann::json& value) {
  if (auto err = CheckFinite(value)) return platform::Fail(err);
  return platform::JsonWrite(value);
}

ParseResult Parse(std::string_view text, const KeyFunc& keyfunc, int64_t now_unix) {
  ParseResult r;
  r.token.raw = std::string(text);
  std::vector<std::string_view> parts;
  // Empty segments are kept: "" gives one part, and "a.b." gives three with an empty last one.
  for (size_t start = 0;;) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3)
    return Failed(std::move(r), std::string(kMalformed),
                  "token contains an invalid number of segments");

  auto header_bytes = Base64URLDecode(parts[0]);
  if (!header_bytes)
    return Failed(std::move(r), std::string(kMalformed),
                  "could not base64 decode header: " + platform::ErrorText(header_bytes.error()));
  auto header = DecodeObject(*header_bytes, "map[string]interface {}");
  if (!header)
    return Failed(std::move(r), std::string(kMalformed),
                  "could not JSON decode header: " + platform::ErrorText(header.error()));
  r.token.header = std::move(*header);

  auto claim_bytes = Base64URLDecode(parts[1]);
  if (!claim_bytes)
    return Failed(std::move(r), std::string(kMalformed),
                  "could not base64 decode claim: " + platform::ErrorText(claim_bytes.error()));
  auto claims = DecodeObject(*claim_bytes, "jwt.MapClaims");
  if (!claims)
    return Failed(std::move(r), std::string(kMalformed),
                  "could not JSON decode claim: " + platform::ErrorText(claims.error()));
  for (auto& [k, v] : claims->items()) r.token.claims.emplace(k, std::move(v));
  // From here on a failed result can still carry claims, and they are unverified. Only token.valid
  // says that signature and times were good.
  r.claims_decoded = true;

  // Looked at after the claims are decoded, so broken claims are reported ahead of a missing or
  // unknown method.
  auto alg = r.token.header.find("alg");
  if (alg == r.token.header.end() || !alg->is_string())
    return Failed(std::move(r), std::string(kUnverifiable), "signing method (alg) is unspecified");
  r.token.method = alg->get<std::string>();
  if (!IsKnownMethod(r.token.method))
    return Failed(std::move(r), std::string(kUnverifiable), "signing method (alg) is unavailable");

  auto sig = Base64URLDecode(parts[2]);
  if (!sig)
    return Failed(std::move(r), std::string(kMalformed),
                  "could not base64 decode signature: " + platform::ErrorText(sig.error()));
  r.token.signature = std::move(*sig);

  // The callback sees header, claims, method and signature before any of them is verified, and can
  // refuse by method. An empty callback becomes an error here, since calling one would throw.
  auto key = keyfunc ? keyfunc(r.token)
                     : platform::Result<PublicKey>(
                           std::unexpected(platform::NewError("no keyfunc was provided")));
  if (!key)
    return Failed(std::move(r), std::string(kUnverifiable),
                  "error while executing keyfunc: " + platform::ErrorText(key.error()));

  // The signature covers the characters as received, not a fresh encoding, because the same JSON
  // can be written in many ways. For "h.p.s" the length is 1 + 1 + 1, giving "h.p".
  std::string_view signed_text = text.substr(0, parts[0].size() + 1 + parts[1].size());
  if (auto err = VerifyRsa(r.token.method, signed_text, r.token.signature, *key))
    return Failed(std::move(r), "token signature is invalid", platform::ErrorText(err));

  // Time claims only once the signature holds; all their failures are reported together.
  std::vector<std::string> problems;
  bool expired = false;
  // CheckTimeClaims stops at the first failure, so the claims are read separately here to report
  // both.
  TimeClaim exp = ReadTimeClaim(r.token.claims, "exp");
  if (exp.bad_type) {
    problems.push_back("invalid type for claim: exp is invalid");
  } else if (exp.present && !(now_unix < exp.seconds)) {
    problems.push_back("token is expired");
    // Set only when the time has passed; an "exp" of the wrong type fails without counting as
    // expired.
    expired = true;
  }
  TimeClaim nbf = ReadTimeClaim(r.token.claims, "nbf");
  if (nbf.bad_type) {
    problems.push_back("invalid type for claim: nbf is invalid");
  } else if (nbf.present && now_unix < nbf.seconds) {
    problems.push_back("token is not valid yet");
  }
  if (!problems.empty()) {
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : ", ") + p;
    return Failed(std::move(r), "token has invalid claims", joined, expired);
  }
  r.token.valid = true;
  return r;
}

// Cuts the system clock, which counts from the Unix epoch, to whole seconds.
ParseResult Parse(std::string_view text, const KeyFunc& keyfunc) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return Parse(text, keyfunc, now);
}

// Claims that cannot be written as JSON fail before the key is looked at. The signature is made
// over both encoded segments and the dot between them, the same text Parse cuts out.
platform::Result<std::string> SignRS256(const Claims& claims, const PrivateKey& key) {
  nlohmann::json body = nlohmann::json::object();
  for (const auto& [k, v] : claims) body[k] = v;
  auto claims_json = EncodeJSON(body);
  if (!claims_json) return platform::Fail(claims_json.error());
  std::string text =
      Base64URLEncode(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64URLEncode(*claims_json);
  if (!IsRsa(key.get())) return platform::Fail(platform::NewError("no RSA signing key"));
  platform::MdCtxPtr ctx(EVP_MD_CTX_new());
  // Set by EVP_DigestSignInit and owned by ctx, so it is not freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  size_t len = 0;
  // With a null buffer EVP_DigestSign only reports how much room the signature needs; the second
  // call writes it.
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, RsaDigest("RS256"), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size()) != 1)
    return platform::Fail(platform::NewError("crypto/rsa: signing failed"));
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1)
    return platform::Fail(platform::NewError("crypto/rsa: signing failed"));
  // The first length is an upper bound; the second call puts the actual length in len.
  sig.resize(len);
  return text + "." + Base64URLEncode(sig);
}

}  // namespace qjwt
