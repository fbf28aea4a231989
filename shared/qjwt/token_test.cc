/*
 * Tests the codec, the JSON writer, Parse and SignRS256 against exact texts. Tokens are built from
 * raw header and claims strings by the key helpers, so that forms SignRS256 never writes can be
 * tried too, and they are parsed at the fixed time kNow with the callback from RsaOnly. The RSA
 * and EC keys are shared by the tests through K.
 */
#include "shared/qjwt/token.h"

#include <gtest/gtest.h>

#include "shared/qjwt/test_keys.h"

namespace qjwt {
namespace {

using testing::MintToken;
using testing::RsToken;

TEST(Base64URL, RoundTripsAndDecodesStrictly) {
  // Lengths 0 to 6 pass through each remainder of three twice or more; the last value has bytes
  // above 127.
  for (std::string data : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd"}) {
    std::string enc = Base64URLEncode(data);
    EXPECT_EQ(enc.find('='), std::string::npos);
    EXPECT_EQ(Base64URLDecode(enc).value(), data);
  }
  // Uses both characters that differ from the standard alphabet, and a two-byte remainder.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");

  // The offset expected is that of the first bad character, or of the last character when the
  // fault shows only at the end, as in "Zm9vY" and "Zh".
  struct Case {
    std::string text;
    size_t at;
  } refused[] = {
      {"Zm9v=", 4},                 // padding
      {"Zg==", 2},     {"+/8", 0},  // standard alphabet
      {"Zm9v\nYg", 4},              // line breaks
      {"Zm9vY", 4},                 // a lone last character
      {"Zh", 1},                    // left-over bits that are not zero
      {"Zm9 v", 3},
  };
  for (const auto& c : refused) {
    auto r = Base64URLDecode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(platform::ErrorText(r.error()),
              "illegal base64 data at input byte " + std::to_string(c.at))
        << c.text;
  }
}

TEST(EncodeJSON, WritesMapsAsTheWireFormatExpects) {
  // Covers key order at both levels, the escapes, and the switch in number style: 1e20 is written
  // out while 1e21 has an exponent, 0.000001 is plain while 1e-7 is not, and 3.0 loses its
  // fraction.
  nlohmann::json v = {{"sub", "a<b>&c\u2028\u2029\"\\\n\x01\x7f"},
                      {"b", true},
                      {"a", nullptr},
                      {"n", {1, -2, 1.5, 1e20, 1e21, 1e-7, 0.000001, 3.0}},
                      {"o", {{"z", 1}, {"y", "é"}}}};
  EXPECT_EQ(EncodeJSON(v).value(),
            R"({"a":null,"b":true,"n":[1,-2,1.5,100000000000000000000,1e+21,1e-7,0.000001,3],)"
            R"("o":{"y":"é","z":1},"sub":"a\u003cb\u003e\u0026c\u2028\u2029\"\\\n\u0001)"
            "\x7f\"}");
  // A byte that is not valid UTF-8 is written as the replacement character and does not fail. The
  // literal is split because "a" would otherwise be read as part of the hex escape.
  EXPECT_EQ(EncodeJSON(nlohmann::json("\xff"
                                      "a"))
                .value(),
            R"("\ufffda")");
  // JSON has no NaN, so this must come back as an error and not as text.
  auto nan = EncodeJSON(nlohmann::json{{"x", std::nan("")}});
  ASSERT_FALSE(nan);
  EXPECT_EQ(platform::ErrorText(nan.error()), "json: unsupported value: NaN");
}

constexpr int64_t kNow = 1'700'000'000;

// Keys made once for the whole file; RSA key generation is the slow part.
struct Keys {
  std::shared_ptr<EVP_PKEY> rsa = testing::NewRsaKey();
  std::shared_ptr<EVP_PKEY> other = testing::NewRsaKey();
  std::shared_ptr<EVP_PKEY> ec = testing::NewEcKey();
};
// The keys are made on the first call, so a run that needs none of them does not pay for them.
const Keys& K() {
  static const Keys keys;
  return keys;
}

// The key callback of the service: RSASSA-PKCS1 methods only.
KeyFunc RsaOnly() {
  // The refusal text ends in the method's name, which lets the cases below tell that a token got
  // as far as the callback.
  return [](const Token& t) -> platform::Result<PublicKey> {
    if (t.method == "RS256" || t.method == "RS384" || t.method == "RS512") return K().rsa;
    return platform::Fail(platform::NewError("unexpected signing method: " + t.method));
  };
}

// A time relative to kNow as text, to be pasted into raw claims.
std::string At(int64_t offset) { return std::to_string(kNow + offset); }

TEST(Parse, RefusesHostileAndBrokenTokensWithTheirExactText) {
  const std::string claims = R"({"sub":"u","type":"uauth"})";
  // Signed correctly, so that cases which alter one part of it fail for that part alone.
  const std::string good = RsToken("RS256", claims, K().rsa.get());
  const std::string pub_pem = testing::SpkiPublicPem(K().rsa.get());
  const std::string sig = good.substr(good.rfind('.') + 1);
  const std::string head_claims = good.substr(0, good.rfind('.'));
  // 26 bytes of header, so that padding would be due.
  const std::string short_header = R"({"alg":"RS256","typ":"JW"})";
  // 26 bytes encode to 35 characters, indexes 0 to 34, so the "=" sits at byte 35, the offset the
  // padded header case expects.
  const std::string padded_head = Base64URLEncode(short_header) + "=";
  // The failure for methods that Parse knows but the callback refuses. It comes before any
  // signature check, so it does not matter how those tokens were signed.
  auto keyfunc_failed = [](std::string alg) {
    return "token is unverifiable: error while executing keyfunc: unexpected signing method: " +
           alg;
  };
  // The cases follow Parse's order, and the expected text shows the stage reached. In "padded
  // claims" the claims {} encode to "e30", which puts the "=" at byte 3. The header nested 20000
  // deep passes the builder's limit of 64 and is refused by the full decoder. Cases about times
  // carry a good signature, since times are judged only after it; the one that is both expired and
  // not yet valid must report both, in that order.
  struct Case {
    std::string name, token, error;
  } cases[] = {
      {"alg none", MintToken("none", R"({"alg":"none","typ":"JWT"})", claims, nullptr),
       keyfunc_failed("none")},
      {"HS256 keyed with the public key",
       MintToken("HS256", R"({"alg":"HS256","typ":"JWT"})", claims, nullptr, pub_pem),
       keyfunc_failed("HS256")},
      {"PS256", MintToken("PS256", R"({"alg":"PS256","typ":"JWT"})", claims, K().rsa.get()),
       keyfunc_failed("PS256")},
      {"ES256", MintToken("ES256", R"({"alg":"ES256","typ":"JWT"})", claims, K().ec.get()),
       keyfunc_failed("ES256")},
      {"unknown alg", MintToken("RS256", R"({"alg":"RS1","typ":"JWT"})", claims, K().rsa.get()),
       "token is unverifiable: signing method (alg) is unavailable"},
      {"alg in other case", MintToken("RS256", R"({"alg":"rs256"})", claims, K().rsa.get()),
       "token is unverifiable: signing method (alg) is unavailable"},
      {"missing alg", MintToken("RS256", R"({"typ":"JWT"})", claims, K().rsa.get()),
       "token is unverifiable: signing method (alg) is unspecified"},
      {"alg not a text", MintToken("RS256", R"({"alg":256})", claims, K().rsa.get()),
       "token is unverifiable: signing method (alg) is unspecified"},
      {"another key", RsToken("RS256", claims, K().other.get()),
       "token signature is invalid: crypto/rsa: verification error"},
      {"claims changed after signing",
       testing::SigningInput(R"({"alg":"RS256","typ":"JWT"})", R"({"sub":"v","type":"uauth"})") +
           "." + sig,
       "token signature is invalid: crypto/rsa: verification error"},
      {"signature cut short", head_claims + "." + sig.substr(4),
       "token signature is invalid: crypto/rsa: verification error"},
      {"empty", "", "token is malformed: token contains an invalid number of segments"},
      {"two segments", head_claims,
       "token is malformed: token contains an invalid number of segments"},
      {"four segments", good + ".x",
       "token is malformed: token contains an invalid number of segments"},
      {"padded header", padded_head + "." + Base64URLEncode(claims) + "." + sig,
       "token is malformed: could not base64 decode header: illegal base64 data at input byte 35"},
      {"header not base64url", "eyJ+" + good.substr(4),
       "token is malformed: could not base64 decode header: illegal base64 data at input byte 3"},
      {"padded claims", testing::SigningInput(R"({"alg":"RS256","typ":"JWT"})", "{}") + "=." + sig,
       "token is malformed: could not base64 decode claim: illegal base64 data at input byte 3"},
      {"padded signature", good + "==",
       "token is malformed: could not base64 decode signature: illegal base64 data at input byte " +
           std::to_string(sig.size())},
      {"header a list", testing::SigningInput("[1]", claims) + "." + sig,
       "token is malformed: could not JSON decode header: json: cannot unmarshal array into Go "
       "value of type map[string]interface {}"},
      {"header not JSON", testing::SigningInput(R"({"alg":)", claims) + "." + sig,
       "token is malformed: could not JSON decode header: unexpected end of JSON input"},
      {"header with a bad value", testing::SigningInput(R"({"alg":x})", claims) + "." + sig,
       "token is malformed: could not JSON decode header: invalid character 'x' looking for "
       "beginning of value"},
      {"header nested too deep",
       testing::SigningInput(
           R"({"alg":"RS256","a":)" + std::string(20000, '[') + std::string(20000, ']') + "}",
           claims) +
           "." + sig,
       "token is malformed: could not JSON decode header: exceeded max depth"},
      {"claims a text", testing::SigningInput(R"({"alg":"RS256"})", R"("sub")") + "." + sig,
       "token is malformed: could not JSON decode claim: json: cannot unmarshal string into Go "
       "value of type jwt.MapClaims"},
      {"claims null", testing::SigningInput(R"({"alg":"RS256"})", "null") + "." + sig,
       "token is malformed: could not JSON decode claim: json: cannot unmarshal null into Go "
       "value of type jwt.MapClaims"},
      {"exp a text", RsToken("RS256", R"({"exp":")" + At(100) + R"("})", K().rsa.get()),
       "token has invalid claims: invalid type for claim: exp is invalid"},
      {"exp null", RsToken("RS256", R"({"exp":null})", K().rsa.get()),
       "token has invalid claims: invalid type for claim: exp is invalid"},
      {"nbf a boolean", RsToken("RS256", R"({"nbf":true})", K().rsa.get()),
       "token has invalid claims: invalid type for claim: nbf is invalid"},
      {"not yet valid", RsToken("RS256", R"({"nbf":)" + At(1) + "}", K().rsa.get()),
       "token has invalid claims: token is not valid yet"},
      {"expired", RsToken("RS256", R"({"exp":)" + At(-1) + "}", K().rsa.get()),
       "token has invalid claims: token is expired"},
      {"expires this second", RsToken("RS256", R"({"exp":)" + At(0) + "}", K().rsa.get()),
       "token has invalid claims: token is expired"},
      {"fraction of exp dropped", RsToken("RS256", R"({"exp":)" + At(0) + ".9}", K().rsa.get()),
       "token has invalid claims: token is expired"},
      {"expired and not yet valid",
       RsToken("RS256", R"({"exp":)" + At(-1) + R"(,"nbf":)" + At(5) + "}", K().rsa.get()),
       "token has invalid claims: token is expired, token is not valid yet"},
      {"exp a text and not yet valid",
       RsToken("RS256", R"({"exp":"soon","nbf":)" + At(5) + "}", K().rsa.get()),
       "token has invalid claims: invalid type for claim: exp is invalid, token is not valid yet"},
  };
  // Besides the text, each failure must leave the token not valid and be a TokenError, the type
  // that callers use to tell expiry from the rest.
  for (const auto& c : cases) {
    ParseResult r = Parse(c.token, RsaOnly(), kNow);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_EQ(r.err->Error(), c.error) << c.name;
    EXPECT_FALSE(r.token.valid) << c.name;
    const auto* te = dynamic_cast<const TokenError*>(r.err.get());
    ASSERT_NE(te, nullptr) << c.name;
    // The flag must agree with the message, also where expiry is one of two problems; an "exp" of
    // the wrong type must not set it.
    EXPECT_EQ(te->expired(), c.error.find("token is expired") != std::string::npos) << c.name;
  }
}

TEST(Parse, AcceptsRsaTokensWithinTheirTime) {
  // The edges that still pass: "exp" one second ahead, "nbf" equal to now, zeros that count as
  // absent, and 1e300, which saturates to the largest time. An "iat" in the future passes because
  // Parse does not look at it.
  struct Case {
    std::string alg, claims;
  } cases[] = {
      {"RS256", R"({"sub":"u"})"},
      {"RS384", R"({"exp":)" + At(1) + "}"},
      {"RS512", R"({"exp":0,"nbf":0})"},
      {"RS256", R"({"nbf":)" + At(0) + R"(,"iat":)" + At(1000) + "}"},
      {"RS256", R"({"exp":1e300})"},
  };
  for (const auto& c : cases) {
    ParseResult r = Parse(RsToken(c.alg, c.claims, K().rsa.get()), RsaOnly(), kNow);
    EXPECT_FALSE(r.err) << c.claims << ": " << platform::ErrorText(r.err);
    EXPECT_TRUE(r.token.valid) << c.claims;
    EXPECT_EQ(r.token.method, c.alg);
  }
  // Numbers come back as doubles, also inside lists and objects.
  ParseResult r =
      Parse(RsToken("RS256", R"({"n":5,"l":[1,{"m":2}],"s":"x"})", K().rsa.get()), RsaOnly(), kNow);
  // Stops here on failure, because the at() calls below would throw if the claims were missing.
  ASSERT_TRUE(r.token.valid);
  EXPECT_TRUE(r.token.claims.at("n").is_number_float());
  EXPECT_TRUE(r.token.claims.at("l")[0].is_number_float());
  EXPECT_TRUE(r.token.claims.at("l")[1]["m"].is_number_float());
  EXPECT_EQ(r.token.claims.at("s"), "x");
}

TEST(SignRS256, WritesTheFixedHeaderAndSortedClaims) {
  // The claims are given out of order to show that they are written sorted. The integer 5 was
  // never decoded, so it is still an integer when written.
  auto token = SignRS256({{"type", "uauth"}, {"exp", 5}, {"sub", "a&b"}}, K().rsa);
  ASSERT_TRUE(token);
  auto first = token->find('.');
  auto second = token->find('.', first + 1);
  EXPECT_EQ(Base64URLDecode(token->substr(0, first)).value(), R"({"alg":"RS256","typ":"JWT"})");
  EXPECT_EQ(Base64URLDecode(token->substr(first + 1, second - first - 1)).value(),
            R"({"exp":5,"sub":"a\u0026b","type":"uauth"})");
  // A signature is as long as the key's modulus: 256 bytes for 2048 bits.
  EXPECT_EQ(Base64URLDecode(token->substr(second + 1)).value().size(), 256u);
  // Time 0 is before the "exp" of 5, so the token just signed must pass its own parser.
  EXPECT_TRUE(Parse(*token, RsaOnly(), 0).token.valid);

  // The two refusals come from different steps: NaN fails while the claims are written, the EC key
  // at the check for an RSA key.
  EXPECT_FALSE(SignRS256({{"x", std::nan("")}}, K().rsa));
  EXPECT_FALSE(SignRS256({}, K().ec));
}

}  // namespace
}  // namespace qjwt
