// The key load's source order and the stored copies against a real TLS ZooKeeper (one server
// for the whole program), with kazoo and python3-cryptography reading what was written.

#include <gtest/gtest.h>

#include <filesystem>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/load_order_cases.h"
#include "microservices/common/crypt/testing.h"
#include "shared/platform/os/env.h"
#include "shared/qzk/datascale.h"
#include "shared/qzk/qzk.h"
#include "tests/fixtures/hex.h"
#include "tests/fixtures/zookeeper_fixture.h"

namespace {

namespace fs = std::filesystem;
using qcrypt::cases::Text;
using qeltest::Hex;
using qeltest::Unhex;
using zktest::Bytes;
using zktest::Kz;
using zktest::Quote;
using zktest::TheEnv;

std::string Python(const std::string& script, const std::vector<std::string>& args) {
  std::string cmd = "/usr/bin/python3 " + Quote(TheEnv().source + script);
  for (const auto& a : args) cmd += " " + Quote(a);
  std::string out = zktest::Sh(cmd);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class Store : public zktest::StoreTest {
 protected:
  void SetUp() override {
    zktest::StoreTest::SetUp();
    certs = TheEnv().root + "/etc/opt/velmor/qel/certs/";
    creds = TheEnv().root + "/etc/opt/velmor/qel/.creds/";
    fs::create_directories(creds);
    // Generating an RSA pair is slow, so a pair that an earlier test left in the tree is used
    // again.
    if (!fs::exists(certs + "eprivatekey.pem")) {
      ASSERT_EQ(Text(qcrypt::GenerateAndWriteKeyPair(certs)), "");
    }
    // Forgets the keys held in memory, so that a test cannot succeed with what the previous one
    // loaded.
    qcrypt::ResetForTest();
  }
  void TearDown() override {
    zktest::StoreTest::TearDown();
    qcrypt::ResetForTest();
    // Environment variables belong to the whole process, so a value set during one test would
    // otherwise reach the next.
    platform::UnsetEnv("UUID");
  }
  std::string certs, creds;
};

TEST_F(Store, LoadFindsTheWrappedKeyInItsOrder) {
  qcrypt::cases::Store s;
  // The address is set again first because cut leaves it pointing at a dead port. qzk::Reset then
  // drops the old connection state, so the check below works with the restored address. After that
  // the stored key is emptied and the per-server node removed, leaving no wrapped key in the
  // store.
  s.reset = [] {
    platform::SetEnv("ZK_URI", TheEnv().uri());
    qzk::Reset();
    ASSERT_EQ(Text(qzk::qzkDatascaleInitCheck()), "");
    ASSERT_EQ(Text(qzk::SetConfigParam("qelkey", "")), "");
    Kz({"rmr", qcrypt::cases::kServerKeyNode + qcrypt::cases::kUuid});
  };
  s.put = [](const std::string& path, const std::string& data) {
    // Wrapped keys are binary, so they travel to the client as hex.
    Kz({"put", "31", path, Hex(data)});
  };
  s.cut = [] {
    // Nothing listens on port 1 of the loopback address.
    platform::SetEnv("ZK_URI", "127.0.0.1:1");
    qzk::Reset();
  };
  s.reset();
  qcrypt::cases::RunLoadCases(s, qcrypt::cases::MakeMaterial(certs, creds));
}

TEST_F(Store, StoredCopiesReadByIndependentClients) {
  // The order matters: the new QEL key is wrapped with the pair that InitKeys loads, and the
  // credential is encrypted with the QEL key.
  qcrypt::SetQELKeysPath(creds);
  ASSERT_EQ(Text(qcrypt::InitKeys(certs)), "");
  ASSERT_EQ(Text(qcrypt::GenerateQELKey()), "");
  ASSERT_EQ(Text(qcrypt::SetCredInConf("DB_CRED", "Db-Pass-1234")), "");

  const std::string wrapped = Bytes("/kandorwell/qel/config/qelkey");
  ASSERT_EQ(wrapped.size(), 256u);
  EXPECT_EQ(Bytes("/kandorwell/qel/config/rsa"), "");
  // The independent reader needs only the private key file and the two stored nodes: it unwraps
  // the key first and then opens the credential with it.
  const std::string key =
      Unhex(Python("/tests/crypt/oracle.py", {"unwrap", certs + "eprivatekey.pem", Hex(wrapped)}));
  ASSERT_EQ(key.size(), 32u);
  const std::string blob = Bytes("/kandorwell/qel/config/db_cred");
  EXPECT_EQ(Unhex(Python("/tests/crypt/oracle.py", {"open", Hex(key), Hex(blob)})), "Db-Pass-1234");

  // A credential another client stored, under the key it unwrapped, reads back decrypted.
  const std::string theirs =
      Unhex(Python("/tests/crypt/oracle.py", {"seal", Hex(key), Hex("Other-Pass-99")}));
  // The node's name is the credential's name in lower case, so DB_CRED is read from db_cred.
  Kz({"put", "31", "/kandorwell/qel/config/db_cred", Hex(theirs)});
  EXPECT_EQ(qcrypt::GetEncryptedFromZK("DB_CRED").value_or("<error>"), "Other-Pass-99");

  // A fresh process state loads the same key from the store.
  qcrypt::ResetForTest();
  // Only the directory is given again. InitKeys is not called, so the read itself has to load the
  // pair and unwrap the key.
  qcrypt::SetQELKeysPath(creds);
  EXPECT_EQ(qcrypt::GetEncryptedFromZK("DB_CRED").value_or("<error>"), "Other-Pass-99");
}

}  // namespace

int main(int argc, char** argv) { return zktest::RunTestsWithServer(argc, argv, "crypt"); }
