#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/internal.h"
#include "shared/platform/net/ossl.h"
#include "shared/platform/os/os.h"
#include "shared/vxterr/error.h"
#include "tests/fixtures/files.h"
#include "tests/fixtures/scratch_root.h"

namespace {

namespace fs = std::filesystem;
using qcrypt::DecryptGCM;
using qcrypt::EncryptGCM;

const std::string& kRoot = qeltest::kScratchRoot.dir;

std::string Text(const platform::Err& err) { return err ? err->Error() : ""; }

template <class T>
std::string Text(const platform::Result<T>& r) {
  return r ? "" : Text(r.error());
}

void Write(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// The modulus of a key, as hex.
std::string Modulus(const qcrypt::RsaKey& key) {
  BIGNUM* raw = nullptr;
  EVP_PKEY_get_bn_param(key.get(), "n", &raw);
  platform::BignumPtr n(raw);
  platform::OsslText hex(BN_bn2hex(n.get()));
  return hex.get();
}

std::string Pem(const std::string& type, const std::string& der) {
  platform::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), type.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string Der(int (*encode)(const EVP_PKEY*, unsigned char**), const qcrypt::RsaKey& key) {
  unsigned char* raw = nullptr;
  int len = encode(key.get(), &raw);
  platform::OsslBytes der(raw);
  return std::string(reinterpret_cast<char*>(der.get()), static_cast<size_t>(len));
}

int SpkiDer(const EVP_PKEY* k, unsigned char** out) { return i2d_PUBKEY(k, out); }
int Pkcs1PublicDer(const EVP_PKEY* k, unsigned char** out) { return i2d_PublicKey(k, out); }
int Pkcs1PrivateDer(const EVP_PKEY* k, unsigned char** out) { return i2d_PrivateKey(k, out); }
int Pkcs8Der(const EVP_PKEY* k, unsigned char** out) {
  platform::Pkcs8InfoPtr p8(EVP_PKEY2PKCS8(k));
  return i2d_PKCS8_PRIV_KEY_INFO(p8.get(), out);
}

const qcrypt::RsaKeyPair& Pair() {
  static const qcrypt::RsaKeyPair pair = *qcrypt::GenerateRsaKeyPair();
  return pair;
}

bool FailingRandom(unsigned char*, std::size_t) { return false; }

TEST(GenerateEncryptKey, SizesAndAFailedRandomSource) {
  const std::pair<uint16_t, size_t> sizes[] = {{0, 32}, {256, 32}, {128, 16}};
  for (auto [bits, bytes] : sizes) {
    auto a = qcrypt::GenerateEncryptKey(bits);
    auto b = qcrypt::GenerateEncryptKey(bits);
    ASSERT_TRUE(a && b) << bits;
    EXPECT_EQ(a->size(), bytes) << bits;
    EXPECT_NE(*a, *b) << bits;
  }
  qcrypt::SetRandomSource(FailingRandom);
  auto none = qcrypt::GenerateEncryptKey(256);
  qcrypt::SetRandomSource(nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST(GenerateEncryptKey, AnyOtherSizeIsTheCallersFault) {
#ifdef NDEBUG
  for (uint16_t bits : {1, 192, 512}) {
    EXPECT_EQ(Text(qcrypt::GenerateEncryptKey(bits)), "ErrInternalError: keysize") << bits;
  }
#else
  EXPECT_DEATH(qcrypt::GenerateEncryptKey(192).value_or(""), "keysize");
#endif
}

TEST(Gcm, BlobLayoutAndLengths) {
  const std::string key = *qcrypt::GenerateEncryptKey(256);
  const std::string too_short = "ErrInternalError: Failed to decrypt, ciphertext too short";
  const std::string auth = "cipher: message authentication failed";
  const std::pair<size_t, std::string> lengths[] = {{0, too_short}, {15, too_short}, {16, auth},
                                                    {27, auth},     {28, auth},      {60, auth}};
  for (const auto& [n, want] : lengths) {
    EXPECT_EQ(Text(DecryptGCM(std::string(n, 'x'), key)), want) << n;
  }

  auto empty = EncryptGCM("", key);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  auto back = DecryptGCM(*empty, key);
  ASSERT_TRUE(back) << Text(back);
  EXPECT_EQ(*back, "");

  const std::string cred(64, 'c');
  auto one = EncryptGCM(cred, key);
  auto two = EncryptGCM(cred, key);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->size(), 64u + 16 + 12);
  EXPECT_NE(*one, *two);  // a fresh nonce every time
  EXPECT_NE(one->substr(80), two->substr(80));
  EXPECT_EQ(DecryptGCM(*one, key).value_or(""), cred);
  EXPECT_EQ(DecryptGCM(*two, key).value_or(""), cred);

  // A flipped byte anywhere (ciphertext, tag, nonce) fails authentication.
  for (size_t at : {size_t{0}, size_t{63}, size_t{64}, size_t{79}, size_t{80}, size_t{91}}) {
    std::string bad = *one;
    bad[at] ^= 1;
    EXPECT_EQ(Text(DecryptGCM(bad, key)), auth) << at;
  }
  std::string other_key = key;
  other_key[0] ^= 1;
  EXPECT_EQ(Text(DecryptGCM(*one, other_key)), auth);
}

TEST(Gcm, KeySizes) {
  for (size_t n : {16, 24, 32}) {
    const std::string key(n, 'k');
    auto blob = EncryptGCM("secret", key);
    ASSERT_TRUE(blob) << n;
    EXPECT_EQ(DecryptGCM(*blob, key).value_or(""), "secret") << n;
  }
  for (size_t n : {0, 5, 31, 33}) {
    const std::string key(n, 'k');
    const std::string want = "crypto/aes: invalid key size " + std::to_string(n);
    EXPECT_EQ(Text(EncryptGCM("secret", key)), want);
    // The key is checked before the blob's length.
    EXPECT_EQ(Text(DecryptGCM("", key)), want);
  }
}

TEST(Gcm, FailedRandomSourceGivesNoBlob) {
  qcrypt::SetRandomSource(FailingRandom);
  auto blob = EncryptGCM("secret", std::string(32, 'k'));
  qcrypt::SetRandomSource(nullptr);
  EXPECT_FALSE(blob);
}

TEST(KeyPairFiles, WrittenWholeWithTheirModesAndReadBack) {
  const std::string dir = kRoot + "/pair";
  fs::create_directories(dir);
  ASSERT_EQ(qcrypt::WriteKeystoFile(dir, Pair().private_key, Pair().public_key), nullptr);
  const std::string priv = dir + "/eprivatekey.pem", pub = dir + "/epublickey.pem";
  EXPECT_EQ(Mode(priv), 0640);
  EXPECT_EQ(Mode(pub), 0640);
  EXPECT_TRUE(qeltest::ReadFile(priv).starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(qeltest::ReadFile(pub).starts_with("-----BEGIN RSA PUBLIC KEY-----\n"));
  auto read_priv = qcrypt::ReadPrivateFromKeyFiles(dir);
  auto read_pub = qcrypt::ReadPublicFromKeyFiles(dir);
  ASSERT_TRUE(read_priv && read_pub);
  EXPECT_EQ(Modulus(*read_priv), Modulus(Pair().private_key));
  EXPECT_EQ(Modulus(*read_pub), Modulus(Pair().private_key));

  // A longer old file leaves nothing behind the new block, and keeps its mode.
  const std::string first = qeltest::ReadFile(priv);
  Write(priv, std::string(5000, 'A'));
  ::chmod(priv.c_str(), 0600);
  ::chmod(pub.c_str(), 0644);
  auto next = qcrypt::GenerateRsaKeyPair();
  ASSERT_TRUE(next);
  ASSERT_EQ(qcrypt::WriteKeystoFile(dir, next->private_key, next->public_key), nullptr);
  const std::string second = qeltest::ReadFile(priv);
  EXPECT_NE(second, first);
  EXPECT_EQ(second.find("AAAA"), std::string::npos);
  EXPECT_TRUE(second.ends_with("-----END RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(Mode(priv), 0600);
  EXPECT_EQ(Mode(pub), 0644);
  EXPECT_EQ(Modulus(*qcrypt::ReadPrivateFromKeyFiles(dir)), Modulus(next->private_key));
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_TRUE(entry.path().filename() == "eprivatekey.pem" ||
                entry.path().filename() == "epublickey.pem")
        << entry.path();
  }
}

TEST(KeyPairFiles, WriteFailures) {
  const std::string missing = kRoot + "/no/such/dir";
  const std::string want = "ErrConfigWriteFailed: Failed to write private key, open " + missing +
                           "/eprivatekey.pem: no such file or directory";
  EXPECT_EQ(Text(qcrypt::WriteKeystoFile(missing, Pair().private_key, Pair().public_key)), want);
  EXPECT_EQ(Text(qcrypt::GenerateAndWriteKeyPair(missing)), want);
  EXPECT_TRUE(Text(qcrypt::WriteKeystoFile(kRoot, nullptr, Pair().public_key))
                  .starts_with("ErrConfigWriteFailed: Failed to encode private key, "));
}

TEST(KeyPairFiles, DirectoryWhenNoneIsGiven) {
  const std::string certs = kRoot + "/etc/opt/velmor/qel/certs";
  // The other tests' host tree stays aside meanwhile.
  fs::create_directories(kRoot + "/etc");
  fs::rename(kRoot + "/etc", kRoot + "/etc.aside");
  fs::create_directories(kRoot + "/certs");
  EXPECT_EQ(qcrypt::finalPath(""), kRoot + "/certs");
  EXPECT_EQ(qcrypt::finalPath("/given/"), "/given/");
  ASSERT_EQ(qcrypt::GenerateAndWriteKeyPair(""), nullptr);
  EXPECT_TRUE(fs::exists(kRoot + "/certs/eprivatekey.pem"));
  EXPECT_TRUE(fs::exists(kRoot + "/certs/epublickey.pem"));
  EXPECT_TRUE(qcrypt::ReadPrivateFromKeyFiles(""));
  EXPECT_TRUE(qcrypt::ReadPublicFromKeyFiles(""));

  fs::create_directories(certs);
  EXPECT_EQ(qcrypt::finalPath(""), certs);
  EXPECT_EQ(Text(qcrypt::ReadPublicFromKeyFiles("")),
            "ErrConfigWriteFailed: Failed to read public key, open " + certs +
                "/epublickey.pem: no such file or directory");
  fs::remove_all(kRoot + "/etc");
  fs::remove_all(kRoot + "/certs");
  fs::rename(kRoot + "/etc.aside", kRoot + "/etc");
}

TEST(KeyPairFiles, BadFilesGiveTheReadersErrors) {
  const std::string priv_der = Der(Pkcs1PrivateDer, Pair().private_key);
  const std::string pub_der = Der(Pkcs1PublicDer, Pair().public_key);
  const std::string priv_pem = Pem("RSA PRIVATE KEY", priv_der);
  const std::string pub_pem = Pem("RSA PUBLIC KEY", pub_der);
  const std::string decode = "Failed to decode %s key";
  struct Case {
    const char* name;
    std::optional<std::string> priv, pub;  // file contents; nullopt: no file
    std::string priv_error, pub_error;     // after the "ErrConfigWriteFailed: " prefix
  };
  const std::string tags_public =
      "asn1: structure error: tags don't match (16 vs {class:1 tag:7 length:97 "
      "isCompound:true}) {optional:false explicit:false application:false private:false "
      "defaultValue:<nil> tag:<nil> stringType:0 timeType:0 set:false omitEmpty:false} "
      "pkcs1PublicKey @2";
  std::string tags_private = tags_public;
  tags_private.replace(tags_private.find("pkcs1PublicKey"), 14, "pkcs1PrivateKey");
  const Case cases[] = {
      {"good, with text before the block and another type", "notes\n" + Pem("X", priv_der),
       "notes\n" + Pem("CERTIFICATE", pub_der), "", ""},
      {"missing", std::nullopt, std::nullopt,
       "Failed to read private key, open {dir}/eprivatekey.pem: no such file or directory",
       "Failed to read public key, open {dir}/epublickey.pem: no such file or directory"},
      {"not PEM", "just text", "", "Failed to decode private key", "Failed to decode public key"},
      {"truncated PEM", priv_pem.substr(0, priv_pem.size() / 2),
       pub_pem.substr(0, pub_pem.size() - 10), "Failed to decode private key",
       "Failed to decode public key"},
      {"garbage inside the block", Pem("RSA PRIVATE KEY", "garbage"),
       Pem("RSA PUBLIC KEY", "garbage"), "Failed to parse private key, " + tags_private,
       "Failed to parse public key, " + tags_public},
      {"empty block", Pem("RSA PRIVATE KEY", ""), Pem("RSA PUBLIC KEY", ""),
       "Failed to decode private key", "Failed to decode public key"},
      {"cut DER", Pem("RSA PRIVATE KEY", priv_der.substr(0, 100)),
       Pem("RSA PUBLIC KEY", pub_der.substr(0, 100)),
       "Failed to parse private key, asn1: syntax error: data truncated",
       "Failed to parse public key, asn1: syntax error: data truncated"},
      {"trailing data", Pem("RSA PRIVATE KEY", priv_der + "x"),
       Pem("RSA PUBLIC KEY", pub_der + "x"),
       "Failed to parse private key, asn1: syntax error: trailing data",
       "Failed to parse public key, asn1: syntax error: trailing data"},
      {"the other formats", Pem("PRIVATE KEY", Der(Pkcs8Der, Pair().private_key)),
       Pem("PUBLIC KEY", Der(SpkiDer, Pair().public_key)),
       "Failed to parse private key, x509: failed to parse private key (use "
       "ParsePKCS8PrivateKey instead for this key format)",
       "Failed to parse public key, x509: failed to parse public key (use ParsePKIXPublicKey "
       "instead for this key format)"},
      {"each holds the other's key", pub_pem, priv_pem,
       "Failed to parse private key, asn1: structure error: invalid pkcs1PrivateKey",
       "Failed to parse public key, asn1: structure error: invalid pkcs1PublicKey"},
  };
  const std::string dir = kRoot + "/bad";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.priv) Write(dir + "/eprivatekey.pem", *c.priv);
    if (c.pub) Write(dir + "/epublickey.pem", *c.pub);
    auto fill = [&](std::string want) {
      if (want.empty()) return want;
      if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir);
      return "ErrConfigWriteFailed: " + want;
    };
    auto priv = qcrypt::ReadPrivateFromKeyFiles(dir);
    auto pub = qcrypt::ReadPublicFromKeyFiles(dir);
    EXPECT_EQ(Text(priv), fill(c.priv_error));
    EXPECT_EQ(Text(pub), fill(c.pub_error));
    if (priv) {
      EXPECT_EQ(Modulus(*priv), Modulus(Pair().private_key));
    }
    if (pub) {
      EXPECT_EQ(Modulus(*pub), Modulus(Pair().private_key));
    }
  }
  fs::remove_all(dir);
}

TEST(PublicKeyDer, ValuesThatAreNotAKey) {
  // SEQUENCE { INTEGER n, INTEGER e } with a zero or negative member.
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\x30\x08\x02\x01\x00\x02\x03\x01\x00\x01", 10),
       "x509: public key contains zero or negative value"},
      {std::string("\x30\x08\x02\x01\x85\x02\x03\x01\x00\x01", 10),
       "x509: public key contains zero or negative value"},
      {std::string("\x30", 1), "asn1: syntax error: truncated tag or length"},
      {std::string("\x30\x80", 2), "asn1: syntax error: indefinite length found (not DER)"},
      {std::string("\x30\x81\x05", 3), "asn1: structure error: non-minimal length"},
  };
  for (const auto& [der, want] : cases) {
    auto key = qcrypt::detail::ParsePKCS1PublicKey(der);
    EXPECT_EQ(Text(key), want);
  }
}

TEST(Oaep, WrapsAndUnwrapsWithinItsLimits) {
  const std::string key(32, 'q');
  auto wrapped = qcrypt::detail::OaepEncrypt(Pair().public_key, key);
  ASSERT_TRUE(wrapped) << Text(wrapped);
  EXPECT_EQ(wrapped->size(), 256u);
  EXPECT_EQ(qcrypt::detail::OaepDecrypt(Pair().private_key, *wrapped).value_or(""), key);
  EXPECT_NE(*qcrypt::detail::OaepEncrypt(Pair().public_key, key), *wrapped);  // randomised

  EXPECT_TRUE(qcrypt::detail::OaepEncrypt(Pair().public_key, std::string(190, 'x')));
  EXPECT_EQ(Text(qcrypt::detail::OaepEncrypt(Pair().public_key, std::string(191, 'x'))),
            "crypto/rsa: message too long for RSA public key size");
  const std::string decryption = "crypto/rsa: decryption error";
  std::string flipped = *wrapped;
  flipped[100] ^= 1;
  for (const std::string& bad : {std::string(), std::string(255, '\1'), std::string(257, '\1'),
                                 std::string(256, '\xff'), flipped}) {
    EXPECT_EQ(Text(qcrypt::detail::OaepDecrypt(Pair().private_key, bad)), decryption);
  }
}

}  // namespace
