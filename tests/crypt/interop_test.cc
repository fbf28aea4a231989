// The key pair, the wrapped key and the credential blobs against tools that share none of our
// code: the openssl command and python3-cryptography, in both directions.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "microservices/common/crypt/crypt.h"
#include "tests/fixtures/hex.h"
#include "tests/fixtures/shell.h"

namespace {

namespace fs = std::filesystem;
using qeltest::Hex;
using qeltest::Quote;
using qeltest::Sh;
using qeltest::Unhex;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Oracle(const std::vector<std::string>& args) {
  std::string cmd = "/usr/bin/python3 " + Quote(qeltest::SourceDir() + "/tests/crypt/oracle.py");
  // Each argument is quoted by itself, so a path with blanks, or the empty plaintext of the
  // credential test, reaches the script as one argument.
  for (const auto& a : args) cmd += " " + Quote(a);
  return Trim(Sh(cmd));
}

// A null error becomes the empty string, so comparing with "" prints the error's text when a check
// fails.
std::string Text(const platform::Err& err) { return err ? err->Error() : ""; }

class Interop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/crypt-interop-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    dir_ = ::mkdtemp(tmpl);
    ours_ = dir_ + "/ours";
    theirs_ = dir_ + "/theirs";
    fs::create_directories(ours_);
    fs::create_directories(theirs_);
    ASSERT_EQ(Text(qcrypt::GenerateAndWriteKeyPair(ours_)), "");
    Oracle({"pair", theirs_});
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Static because the suite makes both pairs once, before any test object exists. The tests share
  // them and must leave the files unchanged.
  static inline std::string dir_, ours_, theirs_;
};

TEST_F(Interop, OurKeyPairFilesAreStandardPkcs1) {
  const std::string priv = Quote(ours_ + "/eprivatekey.pem");
  const std::string pub = Quote(ours_ + "/epublickey.pem");
  EXPECT_EQ(Trim(Sh("openssl rsa -check -noout -in " + priv + " 2>&1")), "RSA key ok");
  const std::string modulus = Trim(Sh("openssl rsa -noout -modulus -in " + priv));
  EXPECT_TRUE(modulus.starts_with("Modulus="));
  // With -RSAPublicKey_in openssl takes the PKCS #1 form of a public key, so this checks the
  // file's format as well as its modulus.
  EXPECT_EQ(Trim(Sh("openssl rsa -RSAPublicKey_in -noout -modulus -in " + pub)), modulus);
  EXPECT_EQ(Trim(Sh("openssl rsa -noout -text -in " + priv + " | head -1")),
            "Private-Key: (2048 bit, 2 primes)");
  EXPECT_EQ("Modulus=" + Oracle({"modulus", ours_ + "/eprivatekey.pem"}), modulus);
  EXPECT_EQ("Modulus=" + Oracle({"modulus", ours_ + "/epublickey.pem"}), modulus);
}

TEST_F(Interop, KeyPairFilesOfOtherToolsAreRead) {
  // python3-cryptography's pair and one the openssl command made.
  const std::string made = dir_ + "/openssl";
  fs::create_directories(made);
  // Without -traditional newer openssl releases write PKCS #8, which is not the private key format
  // this test is about.
  Sh("openssl genrsa -traditional -out " + Quote(made + "/eprivatekey.pem") + " 2048 2>/dev/null");
  Sh("openssl rsa -in " + Quote(made + "/eprivatekey.pem") + " -RSAPublicKey_out -out " +
     Quote(made + "/epublickey.pem") + " 2>/dev/null");
  for (const std::string& d : {theirs_, made}) {
    SCOPED_TRACE(d);
    auto lock = qcrypt::LockKeys();
    ASSERT_EQ(Text(lock.InitKeys(d)), "");
    const std::string key(32, '\x5a');
    auto wrapped = lock.WrapQELKey(key);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(Unhex(Oracle({"unwrap", d + "/eprivatekey.pem", Hex(*wrapped)})), key);
    EXPECT_EQ(lock.UnwrapQELKey(*wrapped).value_or(""), key);
  }
}

TEST_F(Interop, WrappedKeyBothWays) {
  auto lock = qcrypt::LockKeys();
  ASSERT_EQ(Text(lock.InitKeys(ours_)), "");
  const std::string key = *qcrypt::GenerateEncryptKey(256);
  auto wrapped = lock.WrapQELKey(key);
  ASSERT_TRUE(wrapped);
  // RSA output is as long as the modulus, whatever the input: 2048 bits are 256 bytes.
  ASSERT_EQ(wrapped->size(), 256u);

  // openssl pkeyutl with OAEP, SHA-256 and MGF1-SHA-256 gives back the 32 key bytes.
  const std::string wrapped_file = dir_ + "/wrapped.bin";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before openssl opens it.
  std::ofstream(wrapped_file, std::ios::binary) << *wrapped;
  // The raw key can contain zero or newline bytes, so od turns it into hex before it crosses the
  // pipe as text.
  const std::string unwrapped =
      Sh("openssl pkeyutl -decrypt -inkey " + Quote(ours_ + "/eprivatekey.pem") + " -in " +
         Quote(wrapped_file) +
         " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 "
         "| od -An -v -tx1 | tr -d ' \\n'");
  EXPECT_EQ(Unhex(unwrapped), key);
  fs::remove(wrapped_file);

  // A key wrapped by python3-cryptography under our public key unwraps with ours.
  const std::string theirs = Unhex(Oracle({"wrap", ours_ + "/epublickey.pem", Hex(key)}));
  EXPECT_EQ(lock.UnwrapQELKey(theirs).value_or(""), key);
}

TEST_F(Interop, CredentialBlobsBothWays) {
  const std::string key = *qcrypt::GenerateEncryptKey(256);
  const std::string cred = "s3cret-db-password:" + std::string(45, 'x');  // 64 bytes
  auto ours = qcrypt::EncryptGCM(cred, key);
  ASSERT_TRUE(ours);
  EXPECT_EQ(Unhex(Oracle({"open", Hex(key), Hex(*ours)})), cred);
  const std::string theirs = Unhex(Oracle({"seal", Hex(key), Hex(cred)}));
  EXPECT_EQ(qcrypt::DecryptGCM(theirs, key).value_or("<error>"), cred);
  const std::string empty = Unhex(Oracle({"seal", Hex(key), ""}));
  // GCM does not pad, so a blob without plaintext is pure overhead: 28 bytes here, and 92 for the
  // 64-byte credential sealed above.
  EXPECT_EQ(empty.size(), 28u);
  // The fallback must differ from the expected empty string, otherwise a failed decryption would
  // pass for an empty credential.
  EXPECT_EQ(qcrypt::DecryptGCM(empty, key).value_or("<error>"), "");
}

}  // namespace
