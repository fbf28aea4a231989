#include "shared/qjwt/keystore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "shared/qjwt/test_keys.h"
#include "shared/qjwt/testing.h"
#include "shared/vxterr/error.h"
#include "tests/fixtures/log_capture.h"

namespace qjwt {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteText;

std::string Code(const platform::Err& err) {
  const auto* coded = vxterr::AsError(err);
  return coded ? coded->Code().String() : "<plain>";
}

std::string Segment(const std::string& token, int n) {
  size_t start = 0;
  for (int i = 0; i < n; ++i) start = token.find('.', start) + 1;
  return Base64URLDecode(token.substr(start, token.find('.', start) - start)).value();
}

// One key pair on disk for the whole file: the certificate, PKCS #1 and PKCS #8 keys, and a
// second key that does not belong to the certificate.
struct Files {
  TempDir dir;
  std::shared_ptr<EVP_PKEY> key = testing::NewRsaKey();
  std::shared_ptr<EVP_PKEY> other = testing::NewRsaKey();
  std::string cert = dir / "servercert.pem";
  std::string pkcs1 = dir / "serverkey.pem";
  std::string pkcs8 = dir / "serverkey8.pem";
  std::string mismatched = dir / "otherkey.pem";
  Files() {
    WriteText(cert, "leading text is skipped\n" + testing::SelfSignedCertPem(key.get()));
    WriteText(pkcs1, testing::TraditionalKeyPem(key.get()));
    WriteText(pkcs8, testing::Pkcs8KeyPem(key.get()));
    WriteText(mismatched, testing::TraditionalKeyPem(other.get()));
  }
};
const Files& F() {
  static const Files files;
  return files;
}

class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTest(); }
  void TearDown() override { ResetForTest(); }
  void Load(const std::string& key) {
    ASSERT_EQ(InitializeByKeyPair(KeyStoreCertificate, F().cert, key), nullptr);
  }
};

TEST_F(KeyStoreTest, FailsUntilLoaded) {
  auto inst = Instance(KeyStoreCertificate);
  ASSERT_FALSE(inst);
  EXPECT_EQ(platform::ErrorText(inst.error()),
            "ErrInitFailed: keystore not initialized, keystore not initialized");

  IssuedToken issued = NewToken(KeyStoreCertificate, {{"sub", "u"}}, 60s);
  EXPECT_EQ(issued.token, "");
  EXPECT_EQ(issued.issued_at, 0);
  EXPECT_EQ(issued.expires_at, 0);
  EXPECT_EQ(Code(issued.err), "ErrInitFailed");

  ValidatedToken checked = ValidateToken(KeyStoreCertificate, "a.b.c");
  EXPECT_FALSE(checked.claims);
  EXPECT_FALSE(checked.expired);
  EXPECT_EQ(Code(checked.err), "ErrInitFailed");

  EXPECT_FALSE(Instance(KeyStoreRSA));
  EXPECT_EQ(Code(InitializeByKeyPair(KeyStoreRSA, F().cert, F().pkcs1)), "ErrInitFailed");
}

TEST_F(KeyStoreTest, IssuesTokensThatItValidates) {
  for (const std::string& key : {F().pkcs1, F().pkcs8}) {
    Load(key);
    Claims claims = {{"sub", "admin"}, {"iss", "someone"}, {"iat", 1}, {"exp", "never"}, {"n", 7}};
    const Claims before = claims;
    IssuedToken issued = NewToken(KeyStoreCertificate, claims, 120s);
    ASSERT_EQ(issued.err, nullptr);
    EXPECT_EQ(claims, before);
    EXPECT_EQ(issued.expires_at - issued.issued_at, 120);
    EXPECT_EQ(Segment(issued.token, 0), R"({"alg":"RS256","typ":"JWT"})");
    EXPECT_EQ(Segment(issued.token, 1), R"({"exp":)" + std::to_string(issued.expires_at) +
                                            R"(,"iat":)" + std::to_string(issued.issued_at) +
                                            R"(,"iss":"qel","n":7,"sub":"admin"})");

    // The caller may go on adding to its table; the issued token keeps what it had.
    claims["type"] = "uref";
    ValidatedToken checked = ValidateToken(KeyStoreCertificate, issued.token);
    ASSERT_EQ(checked.err, nullptr) << platform::ErrorText(checked.err);
    EXPECT_FALSE(checked.expired);
    ASSERT_TRUE(checked.claims);
    EXPECT_FALSE(checked.claims->contains("type"));
    EXPECT_EQ(checked.claims->at("iat").get<double>(), static_cast<double>(issued.issued_at));
    EXPECT_TRUE(checked.claims->at("n").is_number_float());
  }
}

TEST_F(KeyStoreTest, EmptyClaimsCarryOnlyTheAddedThree) {
  Load(F().pkcs1);
  IssuedToken issued = NewToken(KeyStoreCertificate, {}, 1s);
  ASSERT_EQ(issued.err, nullptr);
  auto claims = nlohmann::json::parse(Segment(issued.token, 1));
  EXPECT_EQ(claims.size(), 3u);
  EXPECT_TRUE(claims["iat"].is_number_integer());
  EXPECT_TRUE(claims["exp"].is_number_integer());
  EXPECT_EQ(claims["iss"], "qel");
}

TEST_F(KeyStoreTest, LifetimesBeyondTheClockSaturate) {
  Load(F().pkcs1);
  IssuedToken issued = NewToken(KeyStoreCertificate, {}, std::chrono::nanoseconds::max());
  ASSERT_EQ(issued.err, nullptr);
  EXPECT_EQ(
      issued.expires_at,
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  EXPECT_FALSE(ValidateToken(KeyStoreCertificate, issued.token).expired);
}

TEST_F(KeyStoreTest, ExpiredButSignedTokensComeBackFlagged) {
  Load(F().pkcs1);
  IssuedToken issued = NewToken(KeyStoreCertificate, {{"sub", "u"}}, 0s);
  ASSERT_EQ(issued.err, nullptr);
  ValidatedToken checked = ValidateToken(KeyStoreCertificate, issued.token);
  EXPECT_EQ(checked.err, nullptr);
  EXPECT_TRUE(checked.expired);
  ASSERT_TRUE(checked.claims);
  EXPECT_EQ(checked.claims->at("sub"), "u");

  // Expired and not yet valid at once: still the claims and the flag.
  auto& key = F().key;
  std::string both =
      testing::RsToken("RS256", R"({"exp":1000,"nbf":99999999999,"sub":"u"})", key.get());
  checked = ValidateToken(KeyStoreCertificate, both);
  EXPECT_EQ(checked.err, nullptr);
  EXPECT_TRUE(checked.expired);
  EXPECT_TRUE(checked.claims);

  // One signature byte changed: no claims, no flag, an error.
  std::string tampered = issued.token;
  char& c = tampered[tampered.size() - 5];
  c = c == 'A' ? 'B' : 'A';
  checked = ValidateToken(KeyStoreCertificate, tampered);
  EXPECT_FALSE(checked.claims);
  EXPECT_FALSE(checked.expired);
  EXPECT_EQ(platform::ErrorText(checked.err),
            "ErrTokenInvalidOrExpired: ValidateToken failed, token signature is invalid: "
            "crypto/rsa: verification error");
}

TEST_F(KeyStoreTest, RefusedTokensCarryTheParserText) {
  Load(F().pkcs1);
  auto& key = F().key;
  struct Case {
    std::string token, error;
  } cases[] = {
      {testing::RsToken("RS384", R"({"nbf":99999999999})", key.get()),
       "token has invalid claims: token is not valid yet"},
      {testing::RsToken("RS512", R"({"exp":"tomorrow"})", key.get()),
       "token has invalid claims: invalid type for claim: exp is invalid"},
      {testing::MintToken("HS256", R"({"alg":"HS256"})", "{}", nullptr,
                          testing::SpkiPublicPem(key.get())),
       "token is unverifiable: error while executing keyfunc: unexpected signing method: HS256"},
      {"a.b", "token is malformed: token contains an invalid number of segments"},
  };
  for (const auto& c : cases) {
    ValidatedToken checked = ValidateToken(KeyStoreCertificate, c.token);
    EXPECT_FALSE(checked.claims);
    EXPECT_FALSE(checked.expired);
    EXPECT_EQ(platform::ErrorText(checked.err),
              "ErrTokenInvalidOrExpired: ValidateToken failed, " + c.error);
  }
  for (const char* alg : {"RS256", "RS384", "RS512"}) {
    ValidatedToken checked =
        ValidateToken(KeyStoreCertificate, testing::RsToken(alg, R"({"sub":"u"})", key.get()));
    EXPECT_EQ(checked.err, nullptr) << alg;
  }
}

TEST_F(KeyStoreTest, AKeyOfAnotherPairLoadsButItsTokensFail) {
  Load(F().mismatched);
  IssuedToken issued = NewToken(KeyStoreCertificate, {{"sub", "u"}}, 60s);
  ASSERT_EQ(issued.err, nullptr);
  ValidatedToken checked = ValidateToken(KeyStoreCertificate, issued.token);
  EXPECT_EQ(Code(checked.err), "ErrTokenInvalidOrExpired");
  EXPECT_FALSE(checked.claims);
}

TEST_F(KeyStoreTest, LoadFailuresNameWhatFailed) {
  TempDir dir;
  auto ec = testing::NewEcKey();
  auto rsa = F().key.get();
  const std::string missing = dir / "missing.pem";
  const std::string no_pem = dir / "nopem.pem";
  const std::string key_as_cert = dir / "keyascert.pem";
  const std::string ec_cert = dir / "eccert.pem";
  const std::string ec_pkcs8 = dir / "ec8.pem";
  const std::string ec_trad = dir / "ectrad.pem";
  const std::string enc_pkcs1 = dir / "enc1.pem";
  const std::string enc_pkcs8 = dir / "enc8.pem";
  const std::string garbage = dir / "garbage.pem";
  WriteText(no_pem, "no block here\n");
  WriteText(key_as_cert, testing::TraditionalKeyPem(rsa));
  WriteText(ec_cert, testing::SelfSignedCertPem(ec.get()));
  WriteText(ec_pkcs8, testing::Pkcs8KeyPem(ec.get()));
  WriteText(ec_trad, testing::TraditionalKeyPem(ec.get()));
  WriteText(enc_pkcs1, testing::TraditionalKeyPem(rsa, "secret"));
  WriteText(enc_pkcs8, testing::Pkcs8KeyPem(rsa, "secret"));
  WriteText(garbage, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  struct Case {
    std::string cert, key, error;
  } cases[] = {
      {missing, F().pkcs1,
       "ErrConfigWriteFailed: Failed to read public key, open " + missing +
           ": no such file or directory"},
      {no_pem, F().pkcs1, "ErrConfigWriteFailed: Failed to decode public key"},
      {key_as_cert, F().pkcs1,
       "ErrConfigReadFailed: Error while parsing the certificate from " + key_as_cert +
           ", x509: malformed certificate"},
      {ec_cert, F().pkcs1,
       "ErrConfigReadFailed: The certificate in " + ec_cert + " holds no RSA public key"},
      {F().cert, missing,
       "ErrConfigWriteFailed: Failed to read private key, open " + missing +
           ": no such file or directory"},
      {F().cert, no_pem,
       "ErrConfigReadFailed: Error while parsing the private key information from file " + no_pem +
           ", no PEM block found"},
      {F().cert, F().cert,
       "ErrConfigReadFailed: Error while parsing the private key information from file " +
           F().cert + ", x509: failed to parse private key"},
      {F().cert, ec_pkcs8,
       "ErrConfigReadFailed: Error while parsing the private key information from file " +
           ec_pkcs8 + ", x509: not an RSA private key"},
      {F().cert, ec_trad,
       "ErrConfigReadFailed: Error while parsing the private key information from file " + ec_trad +
           ", x509: not an RSA private key"},
      {F().cert, enc_pkcs1,
       "ErrConfigReadFailed: Error while parsing the private key information from file " +
           enc_pkcs1 + ", x509: failed to parse private key"},
      {F().cert, enc_pkcs8,
       "ErrConfigReadFailed: Error while parsing the private key information from file " +
           enc_pkcs8 + ", x509: failed to parse private key"},
      {F().cert, garbage,
       "ErrConfigReadFailed: Error while parsing the private key information from file " + garbage +
           ", x509: failed to parse private key"},
  };
  // Read and decode failures are logged at error level, parse failures are not.
  qeltest::LogCapture log("error");
  for (const auto& c : cases) {
    const size_t before = log.Text().size();
    EXPECT_EQ(platform::ErrorText(InitializeByKeyPair(KeyStoreCertificate, c.cert, c.key)),
              c.error);
    std::string added = log.Text().substr(before);
    if (c.error.starts_with("ErrConfigWriteFailed")) {
      EXPECT_NE(added.find("level=error msg=\"[" + c.error + "]\""), std::string::npos) << added;
    } else {
      EXPECT_EQ(added, "") << c.error;
    }
  }
}

}  // namespace
}  // namespace qjwt

namespace qjwt {
namespace {

// A token checked again is answered as the first check answered it; a changed text, or a key
// store loaded since, is checked afresh.
TEST_F(KeyStoreTest, TokensCheckedAgainAreAnsweredAsAtFirst) {
  Load(F().pkcs1);
  IssuedToken issued = NewToken(KeyStoreCertificate, {{"sub", "u"}, {"roles", "rootadmin"}}, 60s);
  ASSERT_EQ(issued.err, nullptr);
  auto store = Instance(KeyStoreCertificate);
  ASSERT_TRUE(store);
  ParseResult first = (*store)->Verify(issued.token);
  ParseResult again = (*store)->Verify(issued.token);
  ASSERT_EQ(first.err, nullptr);
  ASSERT_EQ(again.err, nullptr);
  EXPECT_TRUE(again.token.valid);
  EXPECT_EQ(again.token.claims, first.token.claims);
  EXPECT_EQ(again.token.method, "RS256");
  ValidatedToken checked = ValidateToken(KeyStoreCertificate, issued.token);
  ASSERT_TRUE(checked.claims);
  EXPECT_EQ(*checked.claims, first.token.claims);

  std::string tampered = issued.token;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  EXPECT_NE((*store)->Verify(tampered).err, nullptr);

  // Another key pair: the token was never signed with it.
  TempDir dir;
  WriteText(dir / "cert.pem", testing::SelfSignedCertPem(F().other.get()));
  ASSERT_EQ(InitializeByKeyPair(KeyStoreCertificate, dir / "cert.pem", F().mismatched), nullptr);
  ValidatedToken elsewhere = ValidateToken(KeyStoreCertificate, issued.token);
  EXPECT_FALSE(elsewhere.claims);
  EXPECT_EQ(Code(elsewhere.err), "ErrTokenInvalidOrExpired");
}

}  // namespace
}  // namespace qjwt
