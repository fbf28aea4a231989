/*
 * Exercises the key state over an in-memory store, with real RSA key pairs and real files in a
 * scratch directory. The pairs are made once for the program; the fixture resets the process-wide
 * state, the credentials directory and the store around each of its tests. Tests arrange stored
 * copies, run one operation and compare what is left in memory, in the store and on disk, using a
 * hook to make chosen store operations fail. Tables that reuse the state reset it between cases,
 * because flags left by one load change the next.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "microservices/common/crypt/creds_file.h"
#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/internal.h"
#include "microservices/common/crypt/load_order_cases.h"
#include "microservices/common/crypt/testing.h"
#include "shared/platform/net/ossl.h"
#include "shared/platform/os/env.h"
#include "shared/platform/os/os.h"
#include "shared/qzk/qzk.h"
#include "tests/fixtures/fake_store.h"
#include "tests/fixtures/log_capture.h"
#include "tests/fixtures/scratch_root.h"

namespace {

namespace fs = std::filesystem;
using qcrypt::cases::Text;

// The paths below are built from this one during static initialization, in the order they are
// written, so it has to stay in front of them.
const std::string& kRoot = qeltest::kScratchRoot.dir;
// The key operations read their pair from this directory when no InitKeys call has named another,
// so a test can load a key without calling InitKeys.
const std::string kCerts = kRoot + "/etc/opt/velmor/qel/certs/";
const std::string kOtherCerts = kRoot + "/other-certs";
const std::string kCreds = kRoot + "/creds";
const std::string kKeyFile = kCreds + "/.encQELKey";
const std::string kCredsFile = kCreds + "/.encQELCreds";

// The overload for results: an empty string stands for success here too, so one comparison with ""
// covers both kinds of return value.
template <class T>
std::string Text(const platform::Result<T>& r) {
  return r ? "" : Text(r.error());
}

// A missing file gives nullopt and an empty one "", which the tests tell apart. Some files read
// here have mode 0, which just a process that may bypass permission checks, such as root, can
// open.
std::optional<std::string> Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A failed ASSERT in a helper leaves the helper and not the test that called it. The mode matters
// for a file that is created; one that exists keeps its own.
void Write(const std::string& path, const std::string& data, mode_t mode = 0600) {
  ASSERT_EQ(platform::WriteFileWhole(path, data, mode), nullptr);
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  // 07777 is a mode that no test expects, so a file that is not there fails the comparison instead
  // of passing as mode 0.
  if (::stat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Two key pairs: the local one (in the host's certificates directory) and another server's.
class KeyPairs : public ::testing::Environment {
 public:
  // Runs once before the first test, because generating RSA pairs is slow. The tests share both
  // pairs, so one that moves or changes their files has to put them back.
  void SetUp() override {
    fs::create_directories(kCerts);
    fs::create_directories(kOtherCerts);
    ASSERT_EQ(Text(qcrypt::GenerateAndWriteKeyPair(kCerts)), "");
    ASSERT_EQ(Text(qcrypt::GenerateAndWriteKeyPair(kOtherCerts)), "");
  }
};
// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// object and deletes it.
[[maybe_unused]] ::testing::Environment* const kKeyPairs =
    ::testing::AddGlobalTestEnvironment(new KeyPairs);

// Stands for a random source that reports failure; key generation then yields an empty key instead
// of an error.
bool FailingRandom(unsigned char*, std::size_t) { return false; }

// A key that was read, or none (and a failure) when the read failed.
qcrypt::RsaKey Key(const platform::Result<qcrypt::RsaKey>& read) {
  // Records the failure and returns null, so the caller's next step still has to cope with a null
  // key.
  if (!read) ADD_FAILURE() << Text(read.error());
  return read.value_or(nullptr);
}

// The key state over the in-memory store; every test starts from the state at process start,
// with the credentials directory kCreds.
class Keys : public ::testing::Test {
 protected:
  // The reset comes first because it also puts the credentials directory back to its default,
  // which would undo SetQELKeysPath.
  void SetUp() override {
    qcrypt::ResetForTest();
    fs::remove_all(kCreds);
    fs::create_directories(kCreds);
    qcrypt::SetQELKeysPath(kCreds);
  }
  void TearDown() override {
    // Undoes what a test may have left behind when an ASSERT ended it early: a scripted random
    // source, a loaded key or the UUID that sends loads to the per-server node.
    qcrypt::SetRandomSource(nullptr);
    qcrypt::ResetForTest();
    platform::UnsetEnv("UUID");
  }

  // Takes the name of the node. What SetCredInConf stores as "DB_CRED" is found here as "db_cred".
  std::optional<std::string> Param(const std::string& name) { return zk.Get(name); }
  void PutParam(const std::string& name, const std::string& data) {
    // Replacing a node and creating one are separate calls of the in-memory store, so the helper
    // looks first which one applies.
    if (zk.Get(name)) {
      store->Write(zk.Path(name), data);
    } else {
      zk.Put(name, data);
    }
  }
  // Every later store operation fails.
  void Cut() {
    // The hook sees the operation and the path; an error it returns becomes the operation's
    // result, and nullptr lets the operation go on.
    hook = [](std::string_view, std::string_view) { return platform::NewError("store down"); };
  }
  // The key in memory, read back through an encryption.
  std::optional<std::string> KeyUnwrappedFrom(const std::string& wrapped) {
    // Unwraps with the private key read from the local files, not with the pair in memory. The
    // check stays independent of the state under test, which may hold another pair by then.
    auto pair = qcrypt::ReadPrivateFromKeyFiles(kCerts);
    auto key = pair ? qcrypt::detail::OaepDecrypt(*pair, wrapped) : platform::Fail(pair.error());
    if (!key) return std::nullopt;
    return *key;
  }
  // The key itself cannot be read from the state, so a probe encrypted with it is decrypted with
  // the expected key. GCM authenticates the data, so another key gives a failure and not a wrong
  // text.
  bool KeyInMemoryIs(const std::string& key) {
    auto blob = qcrypt::EncryptWithQELEncKeyStr("probe");
    return blob && qcrypt::DecryptGCM(*blob, key).value_or("") == "probe";
  }
  // Wraps under the pair in `dir`; passing kOtherCerts gives a copy that the local private key
  // cannot unwrap.
  std::string Wrapped(const std::string& key, const std::string& dir = kCerts) {
    auto pub = qcrypt::ReadPublicFromKeyFiles(dir);
    EXPECT_TRUE(pub) << Text(pub);
    return pub ? qcrypt::detail::OaepEncrypt(*pub, key).value_or("") : "";
  }

  // The two references below point into this object, so it has to be declared before them.
  qeltest::ScopedFakeStore zk;
  std::shared_ptr<qzk::FakeStore>& store = zk.store;
  std::function<platform::Err(std::string_view, std::string_view)>& hook = zk.hook;
};

TEST_F(Keys, LoadFindsTheWrappedKeyInItsOrder) {
  qcrypt::cases::Store s;
  s.reset = [this] {
    // The hook is removed first, so that the clean-up below meets a store that answers again.
    hook = nullptr;
    PutParam("qelkey", "");
    // This node is deleted and not emptied, because the load treats the two differently: a missing
    // node is an error, an empty one leads to the key file.
    const std::string node = qcrypt::cases::kServerKeyNode + qcrypt::cases::kUuid;
    if (store->Get(node)) store->Delete(node);
  };
  s.put = [this](const std::string& path, const std::string& data) {
    if (store->Get(path)) {
      store->Write(path, data);
    } else {
      store->Put(path, data);
    }
  };
  s.cut = [this] { Cut(); };
  // The table puts this text in place of "{store}": its last case then expects "ErrInternalError:
  // Failed to get the qelKey, store down".
  s.cut_text = "store down";
  qcrypt::cases::RunLoadCases(s, qcrypt::cases::MakeMaterial(kCerts, kCreds));
}

TEST_F(Keys, KeyWrappedUnderAnotherPairIsRefusedAndEndsThePlaintextFallBack) {
  const std::string key = *qcrypt::GenerateEncryptKey(256);
  // A wrap is 256 bytes long here, so the second entry is cut to 200 bytes and the third has 257.
  // All four must give the same error text, which leaves open what was wrong with the wrap.
  const std::pair<const char*, std::string> wrapped[] = {
      {"another key pair", Wrapped(key, kOtherCerts)},
      {"too short", Wrapped(key).substr(0, 200)},
      {"too long", Wrapped(key) + "x"},
      {"not a wrap at all", std::string(256, '\x01')},
  };
  for (const auto& [name, bytes] : wrapped) {
    SCOPED_TRACE(name);
    // Without the reset, the flag cleared by the first case would still be cleared in the later
    // ones, and the last check below would pass without testing anything.
    qcrypt::ResetForTest();
    qcrypt::SetQELKeysPath(kCreds);
    PutParam("qelkey", bytes);
    EXPECT_EQ(Text(qcrypt::InitQELKeys()),
              "ErrInternalError: Failed to get the qelKey, ErrInternalError: Failed to decrypt "
              "qelKey, crypto/rsa: decryption error");
    EXPECT_FALSE(qcrypt::LockKeys().KeyInMemory());
    // The load had a wrapped key in hand, so the plain text fall-back ends although nothing was
    // unwrapped.
    EXPECT_FALSE(qcrypt::PlaintextAllowedForTest());
  }
}

TEST_F(Keys, MissingKeyPairFilesFailTheLoad) {
  PutParam("qelkey", Wrapped(*qcrypt::GenerateEncryptKey(256)));
  // The failed call leaves no pair in memory, so the load below has to read the private key from
  // the local directory itself.
  EXPECT_NE(Text(qcrypt::InitKeys(kRoot + "/nowhere")), "");
  // Written without the trailing slash of kCerts: with it, adding ".away" would name an entry
  // inside the directory instead of a new name beside it.
  const std::string certs = kRoot + "/etc/opt/velmor/qel/certs";
  fs::rename(certs, certs + ".away");
  const std::string err = Text(qcrypt::InitQELKeys());
  // The directory goes back before the result is checked, so that a failed expectation cannot take
  // the key pair from the tests that follow.
  fs::rename(certs + ".away", certs);
  EXPECT_EQ(err,
            "ErrInternalError: Failed to get the qelKey, ErrConfigWriteFailed: Failed to read "
            "private key, open " +
                kRoot + "/certs/eprivatekey.pem: no such file or directory");
  // Finding a wrapped key is enough to end the fall-back, even when there is no private key to
  // unwrap it.
  EXPECT_FALSE(qcrypt::PlaintextAllowedForTest());
}

TEST_F(Keys, GenerateStoresEveryCopyOfTheNewKey) {
  // Gives "rsa" a value, so that finding it empty afterwards shows that the generation cleared it.
  PutParam("rsa", "old pair marker");
  ASSERT_EQ(Text(qcrypt::GenerateQELKey()), "");
  auto wrapped = Param("qelkey");
  ASSERT_TRUE(wrapped);
  // An OAEP wrap is as long as the RSA modulus, 2048 bits or 256 bytes. The key inside, checked
  // further down, has 256 bits or 32 bytes.
  EXPECT_EQ(wrapped->size(), 256u);
  EXPECT_EQ(Read(kKeyFile), wrapped);
  // A key file created by the write gets no permission bits at all.
  EXPECT_EQ(Mode(kKeyFile), 0);
  EXPECT_EQ(Param("rsa"), "");
  auto key = KeyUnwrappedFrom(*wrapped);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_TRUE(KeyInMemoryIs(*key));

  // A re-wrap under another pair replaces both copies; the key file keeps its mode.
  ::chmod(kKeyFile.c_str(), 0640);
  // Replaces the pair in memory while the QEL key stays, so the re-wrap wraps the same key for the
  // other pair.
  ASSERT_EQ(Text(qcrypt::InitKeys(kOtherCerts)), "");
  ASSERT_EQ(Text(qcrypt::ReWrapQELKey()), "");
  // OAEP is randomized, so the bytes would differ under the same pair too. The proof of the new
  // pair is the unwrap with its private key below, which must give the original key.
  EXPECT_NE(Param("qelkey"), wrapped);
  EXPECT_EQ(Read(kKeyFile), Param("qelkey"));
  EXPECT_EQ(Mode(kKeyFile), 0640);
  auto other = qcrypt::detail::OaepDecrypt(Key(qcrypt::ReadPrivateFromKeyFiles(kOtherCerts)),
                                           *Param("qelkey"));
  EXPECT_EQ(other.value_or(""), *key);
}

// Generation stores "qelkey", then "rsa", then the key file. Each case fails one step earlier or
// later in that order, and the checks show how far the call got.
TEST_F(Keys, FailedGenerationEmptiesMemoryAndKeepsWhatWasWritten) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
    bool qelkey_written;
  };
  const Case cases[] = {
      {"random source fails: nothing stored", [] { qcrypt::SetRandomSource(FailingRandom); },
       "ErrInternalError: Failed to generate qelKey", false},
      {"qelkey write fails",
       [this] {
         // Refuses just the write to this one node; reads and writes of other nodes go through.
         hook = [](std::string_view op, std::string_view path) -> platform::Err {
           return op == "set" && path.ends_with("/qelkey") ? platform::NewError("set refused")
                                                           : nullptr;
         };
       },
       "set refused", false},
      {"rsa write fails: qelkey stays written, no key file",
       [this] {
         hook = [](std::string_view op, std::string_view path) -> platform::Err {
           return op == "set" && path.ends_with("/rsa") ? platform::NewError("set refused")
                                                        : nullptr;
         };
       },
       "set refused", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qcrypt::ResetForTest();
    qcrypt::SetQELKeysPath(kCreds);
    // The hook of the previous case is removed before "qelkey" is emptied, or the setup itself
    // would be refused.
    hook = nullptr;
    PutParam("qelkey", "");
    c.arrange();
    EXPECT_EQ(Text(qcrypt::GenerateQELKey()), c.error);
    // Both failures are switched off before the checks, which use the key state and the store
    // themselves.
    qcrypt::SetRandomSource(nullptr);
    hook = nullptr;
    EXPECT_FALSE(qcrypt::LockKeys().KeyInMemory());
    // 256 bytes is the new wrap, which stays when the later "rsa" write fails; 0 means that the
    // parameter was not reached.
    EXPECT_EQ(Param("qelkey")->size(), c.qelkey_written ? 256u : 0u);
    // Writing the key file is the last step, so none of the three failures gets that far.
    EXPECT_FALSE(fs::exists(kKeyFile));
  }

  // Without a key in memory nothing is wrapped, so no stored copy is replaced.
  PutParam("qelkey", "stored copy");
  EXPECT_EQ(Text(qcrypt::ReWrapQELKey()),
            "ErrInternalError: Failed to wrap qelKey, qelkey not initialized");
  EXPECT_EQ(Param("qelkey"), "stored copy");

  // A key file that cannot be written does not fail the re-wrap.
  qcrypt::SetQELKeysPath(kRoot + "/no/such/dir");
  ASSERT_EQ(Text(qcrypt::GenerateQELKey()), "");
  // The parameter holds the new wrap although the key file's directory does not exist; that
  // failure is just logged.
  EXPECT_EQ(Param("qelkey")->size(), 256u);
}

// The update compares the copies as plain bytes, so short texts such as "W1" can stand for wrapped
// keys and no key has to be loaded.
TEST_F(Keys, UpdateBringsTheKeyFileAndQelkeyInLine) {
  struct Case {
    const char* name;
    std::string param;
    std::optional<std::string> file;
    bool cut;
    std::string error;
    std::string want_param;
    std::optional<std::string> want_file;
  };
  // The last case has two copies that differ, yet both stay as they are: without a readable
  // parameter there is nothing to decide which one is right.
  const Case cases[] = {
      {"same copies", "W1", "W1", false, "", "W1", "W1"},
      {"file differs", "W1", "W0", false, "", "W1", "W1"},
      {"no file", "W1", std::nullopt, false, "", "W1", "W1"},
      {"qelkey lost its copy", "", "W1", false, "", "W1", "W1"},
      {"neither", "", std::nullopt, false, "", "", std::nullopt},
      {"store unreachable", "W1", "W0", true, "store down", "W1", "W0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hook = nullptr;
    fs::remove(kKeyFile);
    PutParam("qelkey", c.param);
    if (c.file) Write(kKeyFile, *c.file);
    // The store is cut after the parameter has been written and made reachable again before it is
    // read back.
    if (c.cut) Cut();
    EXPECT_EQ(Text(qcrypt::UpdateQELKey()), c.error);
    hook = nullptr;
    EXPECT_EQ(Param("qelkey"), c.want_param);
    EXPECT_EQ(Read(kKeyFile), c.want_file);
    // Applies to the case where the update created the file; one that existed keeps the mode that
    // Write gave it.
    if (!c.file && c.want_file) {
      EXPECT_EQ(Mode(kKeyFile), 0);
    }
  }
}

TEST_F(Keys, HasQELEncKeyLooksAtQelkeyThenTheKeyFile) {
  struct Case {
    const char* name;
    std::string param;
    std::string file;
    bool cut;
    bool want;
  };
  // In the two unreachable cases the parameter has a value that cannot be read, so the answer
  // rests on the key file alone.
  const Case cases[] = {
      {"qelkey", "W", "", false, true},
      {"key file only", "", "W", false, true},
      {"store unreachable, key file", "W", "W", true, true},
      {"store unreachable, no key file", "W", "", true, false},
      {"both empty", "", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hook = nullptr;
    PutParam("qelkey", c.param);
    // The file exists in every case, empty where the table says "", so an empty file must count as
    // no copy.
    Write(kKeyFile, c.file);
    if (c.cut) Cut();
    EXPECT_EQ(qcrypt::HasQELEncKey(), c.want);
  }
}

TEST_F(Keys, CredentialsDirectoryNamesBothFiles) {
  // Undoes the directory that SetUp has set, which brings the default relative paths back.
  qcrypt::ResetForTest();
  EXPECT_EQ(qcrypt::LockKeys().KeyFilePath(), ".creds/.encQELKey");
  EXPECT_EQ(qcrypt::LockKeys().CredsFilePath(), ".creds/.encQELCreds");
  // The directory and the file name are joined with a slash and the result is not normalized,
  // hence the "//" below. The file system takes it as one slash, so the files are found under the
  // usual paths afterwards.
  qcrypt::SetQELKeysPath(kCreds + "/");
  EXPECT_EQ(qcrypt::LockKeys().KeyFilePath(), kCreds + "//.encQELKey");
  EXPECT_EQ(qcrypt::LockKeys().CredsFilePath(), kCreds + "//.encQELCreds");
  ASSERT_EQ(Text(qcrypt::GenerateQELKey()), "");
  ASSERT_EQ(Text(qcrypt::SetCredInConf("DB_CRED", "pw")), "");
  EXPECT_EQ(Read(kKeyFile), Param("qelkey"));
  EXPECT_TRUE(Read(kCredsFile));
}

// Each expectation is a function of the new record, because the blob changes with its nonce and is
// known just after the call.
TEST_F(Keys, CredentialsFileUpdates) {
  ASSERT_EQ(Text(qcrypt::GenerateQELKey()), "");
  struct Case {
    const char* name;
    std::optional<std::string> old;  // nullopt: no file
    // The new content from the record ("DB_CRED=" and the new blob).
    std::function<std::string(const std::string& record)> want;
  };
  // A blob is raw bytes, so a record runs until a line that starts another one. In
  // "DB_CRED=ab\ncd\n\nef\nKAFKA_CERT_CRED=k\n2\n" the lines "cd", "" and "ef" belong to the old
  // blob and go with it, while "2" belongs to the next record and stays. A last line without a
  // line feed gets one.
  const Case cases[] = {
      {"no file", std::nullopt, [](const std::string& r) { return r + "\n"; }},
      {"replaced in place behind another record", "KAFKA_CERT_CRED=k1\nDB_CRED=old\n",
       [](const std::string& r) { return "KAFKA_CERT_CRED=k1\n" + r + "\n"; }},
      {"every line of the name replaced", "DB_CRED=a\nKAFKA_CERT_CRED=k1\nDB_CRED=b\n",
       [](const std::string& r) { return r + "\nKAFKA_CERT_CRED=k1\n" + r + "\n"; }},
      {"other names only: appended", "KAFKA_CERT_CRED=k1\n",
       [](const std::string& r) { return "KAFKA_CERT_CRED=k1\n" + r + "\n"; }},
      {"old blob holding line feeds goes whole",
       "DB_CRED=ab\ncd\n\nef\nKAFKA_CERT_CRED=k\x0a"
       "2\n",
       [](const std::string& r) { return r + "\nKAFKA_CERT_CRED=k\n2\n"; }},
      {"old blob ending in a line feed, last in the file", "KAFKA_CERT_CRED=k\nDB_CRED=ab\n\n",
       [](const std::string& r) { return "KAFKA_CERT_CRED=k\n" + r + "\n"; }},
      {"last line without its line feed", "KAFKA_CERT_CRED=k",
       [](const std::string& r) { return "KAFKA_CERT_CRED=k\n" + r + "\n"; }},
      {"replaced last line without its line feed", "KAFKA_CERT_CRED=k\nDB_CRED=old",
       [](const std::string& r) { return "KAFKA_CERT_CRED=k\n" + r + "\n"; }},
      {"records of other names and comments stay", "DB_CRED=old\nOTHER_CRED=keep-me\n",
       [](const std::string& r) { return r + "\nOTHER_CRED=keep-me\n"; }},
      {"old blob's lines go, the next record and comment stay",
       "# written by the installer\nDB_CRED=ab\ncd\nx_1=2\n#\nEND\n",
       [](const std::string& r) {
         return "# written by the installer\n" + r + "\nx_1=2\n#\nEND\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(kCredsFile);
    // Mode 0640 differs from that of a file the update creates, so the last check shows that an
    // existing file keeps its mode.
    if (c.old) Write(kCredsFile, *c.old, 0640);
    ASSERT_EQ(Text(qcrypt::SetCredInConf("DB_CRED", "s3cret pw")), "");
    // The stored parameter is the reference: the file must hold exactly these bytes behind
    // "DB_CRED=".
    const std::string blob = *Param("db_cred");
    EXPECT_EQ(qcrypt::GenericCrypt{}.DecryptWithQELEncKeyStr(blob).value_or(""), "s3cret pw");
    EXPECT_EQ(Read(kCredsFile), c.want("DB_CRED=" + blob));
    EXPECT_EQ(qcrypt::ReadCredsFileRecord(Read(kCredsFile).value_or(""), "DB_CRED"), blob);
    EXPECT_EQ(Mode(kCredsFile), c.old ? 0640 : 0);
  }
}

// What is written is what is read back, for every record of a file holding other names,
// comments and blobs with line feeds; lines that continue no record are no part of one.
TEST(CredsFile, RecordsReadBackAfterAnUpdate) {
  const std::string file =
      "# kept\nKAFKA_CERT_CRED=k\n\n2\nDB_CRED=old\nold2\nOTHER_CRED=keep-me\nlast=x";
  const std::string updated = qcrypt::UpdateCredsFile(file, "DB_CRED", "DB_CRED=n1\nn2\n");
  // The new blob ends in a line feed of its own and the record adds another, which makes the empty
  // line after "n2". The old record's second line "old2" is gone, and "last=x" has got its line
  // feed.
  EXPECT_EQ(updated,
            "# kept\nKAFKA_CERT_CRED=k\n\n2\nDB_CRED=n1\nn2\n\nOTHER_CRED=keep-me\nlast=x\n");
  // Reading takes off the one line feed that ends a record and keeps those of the value:
  // "n1\nn2\n" comes back whole.
  const std::vector<std::pair<std::string, std::optional<std::string>>> want = {
      {"DB_CRED", "n1\nn2\n"},   {"KAFKA_CERT_CRED", "k\n\n2"},
      {"OTHER_CRED", "keep-me"}, {"last", "x"},
      {"DB", std::nullopt},  // a prefix of a name is no record
      {"MISSING", std::nullopt},
  };
  for (const auto& [name, value] : want) {
    EXPECT_EQ(qcrypt::ReadCredsFileRecord(updated, name), value) << name;
  }
  // Lines that start a record of their own, and lines that continue one.
  for (std::string_view line : {"#", "# x", "A=", "a_9=1", "_=", "DB_CRED", "KAFKA_CERT_CREDx"}) {
    EXPECT_TRUE(qcrypt::StartsCredsRecord(line)) << line;
  }
  // None of these begins a record: the name before "=" is empty or holds a character other than a
  // letter, digit or underscore, "ab" has no "=", and the last "#" is not in first place.
  for (std::string_view line : {"", "=x", "a b=1", "a-b=1", "ab", "\x01=", " #"}) {
    EXPECT_FALSE(qcrypt::StartsCredsRecord(line)) << line;
  }
}

// Nonces from a script: the first one puts "#" behind a line feed, which would end the record
// early for every reader; the blob is made again under the next nonce.
std::atomic<int> nonce_calls{0};
// Call 0 fills the buffer with 'a' and then puts "\n#" in front; call 1 gives all 'b', call 2 all
// 'c'. A different letter for each call keeps the nonces of the retries apart.
bool ScriptedNonces(unsigned char* out, std::size_t n) {
  const int call = nonce_calls++;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>('a' + call);
  if (call == 0 && n >= 2) {
    out[0] = '\n';
    out[1] = '#';
  }
  return true;
}

TEST_F(Keys, BlobThatWouldNotReadBackIsMadeAgain) {
  ASSERT_EQ(Text(qcrypt::GenerateQELKey()), "");
  Write(kCredsFile, "DB_CRED=old\nOTHER_CRED=keep-me\n");
  // The script starts after the key has been generated, so the key is random and call 0 supplies
  // the first blob's nonce.
  nonce_calls = 0;
  qcrypt::SetRandomSource(ScriptedNonces);
  ASSERT_EQ(Text(qcrypt::SetCredInConf("DB_CRED", "s3cret pw")), "");
  qcrypt::SetRandomSource(nullptr);
  // Two calls are the least: the first blob is rejected because of its nonce. The encrypted bytes
  // of a later one could by chance need another try, so the number is not fixed.
  EXPECT_GE(nonce_calls.load(), 2);
  const std::string blob = *Param("db_cred");
  EXPECT_EQ(blob.find("\n#"), std::string::npos);
  EXPECT_TRUE(qcrypt::ReadsBackWhole(blob));
  const std::string file = Read(kCredsFile).value_or("");
  // The old record is replaced and the one behind it stays, which would fail if the blob had split
  // into two records.
  EXPECT_EQ(file, "DB_CRED=" + blob + "\nOTHER_CRED=keep-me\n");
  EXPECT_EQ(qcrypt::ReadCredsFileRecord(file, "DB_CRED"), blob);
  EXPECT_EQ(qcrypt::ReadCredsFileRecord(file, "OTHER_CRED"), "keep-me");
  EXPECT_EQ(qcrypt::GenericCrypt{}.DecryptWithQELEncKeyStr(blob).value_or(""), "s3cret pw");
  // "#c" and "X_1=c" would each start a record after the line feed. In the last text "=x" has no
  // name before it, so all of it belongs to one value.
  EXPECT_FALSE(qcrypt::ReadsBackWhole("ab\n#c"));
  EXPECT_FALSE(qcrypt::ReadsBackWhole("ab\nX_1=c"));
  EXPECT_TRUE(qcrypt::ReadsBackWhole("ab\ncd\n\n=x\n"));
}

TEST_F(Keys, CredentialsFileWithALineFeedInTheBlobUpdatesAgain) {
  // Blobs are random: about one in eight of this length holds a line feed.
  ASSERT_EQ(Text(qcrypt::GenerateQELKey()), "");
  std::string blob;
  // At one in eight, 200 tries without a line feed are next to impossible, and the bound keeps a
  // broken encryption from looping for ever.
  for (int i = 0; i < 200 && blob.find('\n') == std::string::npos; ++i) {
    fs::remove(kCredsFile);
    ASSERT_EQ(Text(qcrypt::SetCredInConf("DB_CRED", "first")), "");
    blob = *Param("db_cred");
  }
  ASSERT_NE(blob.find('\n'), std::string::npos);
  // Puts another record behind the blob, so the second update has to find where the old blob ends
  // without taking this one along.
  Write(kCredsFile, *Read(kCredsFile) + "KAFKA_CERT_CRED=k\n");
  ASSERT_EQ(Text(qcrypt::SetCredInConf("DB_CRED", "second")), "");
  EXPECT_EQ(Read(kCredsFile), "DB_CRED=" + *Param("db_cred") + "\nKAFKA_CERT_CRED=k\n");
}

TEST_F(Keys, SetCredInConfFailures) {
  // No key in memory: nothing is written.
  EXPECT_EQ(Text(qcrypt::SetCredInConf("DB_CRED", "pw")),
            "ErrInternalError: Failed to set cred in conf, qelkey not initialized");
  // The node does not exist, so the refusal came before any store write.
  EXPECT_EQ(Param("db_cred"), std::nullopt);

  ASSERT_EQ(Text(qcrypt::GenerateQELKey()), "");
  Write(kCredsFile, "DB_CRED=old\n");
  // Here the store refuses the name, although the credentials file knows it. The store is written
  // first, so the file is not reached.
  EXPECT_EQ(Text(qcrypt::SetCredInConf("KAFKA_CERT_CRED", "pw")), "Invalid config parameter");
  EXPECT_EQ(Read(kCredsFile), "DB_CRED=old\n");
  // A parameter name that the file does not know: the parameter is written, the file is not.
  EXPECT_EQ(Text(qcrypt::SetCredInConf("dbuser", "pw")),
            "ErrInternalError: Invalid config param dbuser");
  EXPECT_EQ(qcrypt::GenericCrypt{}.DecryptWithQELEncKeyStr(*Param("dbuser")).value_or(""), "pw");
  EXPECT_EQ(Read(kCredsFile), "DB_CRED=old\n");
  Cut();
  EXPECT_EQ(Text(qcrypt::SetCredInConf("DB_CRED", "pw")), "store down");
  EXPECT_EQ(Read(kCredsFile), "DB_CRED=old\n");
}

// The user and the password it goes with: one multi-operation of the store, all or nothing,
// and the file only after it.
TEST_F(Keys, CredentialStoredInOneStepWithOtherParameters) {
  ASSERT_EQ(Text(qcrypt::GenerateQELKey()), "");
  PutParam("dbuser", "old user");
  PutParam("db_cred", "old blob");
  // Fails just the combined write; had the two parameters been written one by one, the user would
  // have changed without its password.
  hook = [](std::string_view op, std::string_view) {
    return op == "multi" ? platform::NewError("zk: version conflict") : nullptr;
  };
  EXPECT_EQ(Text(qcrypt::LockKeys().SetCredInConf("DB_CRED", "pw", {{"dbuser", "new user"}})),
            "zk: version conflict");
  EXPECT_EQ(Param("dbuser"), "old user");
  EXPECT_EQ(Param("db_cred"), "old blob");
  // The file is written after the store has accepted the values, so a refused write must not
  // create it.
  EXPECT_FALSE(fs::exists(kCredsFile));

  hook = nullptr;
  ASSERT_EQ(Text(qcrypt::LockKeys().SetCredInConf("DB_CRED", "pw", {{"dbuser", "new user"}})), "");
  EXPECT_EQ(Param("dbuser"), "new user");
  EXPECT_EQ(qcrypt::GenericCrypt{}.DecryptWithQELEncKeyStr(*Param("db_cred")).value_or(""), "pw");
  EXPECT_EQ(Read(kCredsFile), "DB_CRED=" + *Param("db_cred") + "\n");
  // One combined operation for each of the two calls, counting the refused one.
  EXPECT_EQ(zk.last->Calls("multi"), 2);
}

// A record missing from the credentials file, or another one there, is made again from the
// stored value; the other records stay, and a file already in line is not written.
TEST_F(Keys, CredentialsFileRecordWrittenAgainFromTheStoredValue) {
  ASSERT_EQ(Text(qcrypt::GenerateQELKey()), "");
  ASSERT_EQ(Text(qcrypt::SetCredInConf("DB_CRED", "pw")), "");
  const std::string record = "DB_CRED=" + *Param("db_cred");
  const struct Case {
    const char* name;
    std::optional<std::string> old;
    std::string want;
  } cases[] = {
      {"no file", std::nullopt, record + "\n"},
      {"no record", "KAFKA_CERT_CRED=k\n", "KAFKA_CERT_CRED=k\n" + record + "\n"},
      {"another record", "KAFKA_CERT_CRED=k\nDB_CRED=old\n", "KAFKA_CERT_CRED=k\n" + record + "\n"},
  };
  // Each case starts with the file as the table gives it, while the stored value stays the same
  // throughout.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(kCredsFile);
    if (c.old) Write(kCredsFile, *c.old, 0640);
    ASSERT_EQ(Text(qcrypt::LockKeys().SetCredFileFromConf("DB_CRED")), "");
    EXPECT_EQ(Read(kCredsFile), c.want);
  }
  // The last case has left the file in line with the store. A new file put in its place would show
  // a different inode number.
  struct stat before {};
  ::stat(kCredsFile.c_str(), &before);
  ASSERT_EQ(Text(qcrypt::LockKeys().SetCredFileFromConf("DB_CRED")), "");
  struct stat after {};
  ::stat(kCredsFile.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // in line: not written
  // No stored value: the file stays as it is.
  PutParam("db_cred", "");
  fs::remove(kCredsFile);
  ASSERT_EQ(Text(qcrypt::LockKeys().SetCredFileFromConf("DB_CRED")), "");
  EXPECT_FALSE(fs::exists(kCredsFile));
}

// The load of the key pair writes a public key that does not belong to its private key again
// from it; without a private key it fails as before and writes nothing.
TEST_F(Keys, LoadRepairsThePublicKeyFromThePrivateKey) {
  const std::string dir = kRoot + "/repair/";
  fs::create_directories(dir);
  const std::string priv = dir + "eprivatekey.pem", pub = dir + "epublickey.pem";
  // Just decides which call does the repair: with a path in `other` it is InitKeys, with the empty
  // string EnsureKeyPair. Both must repair the same three states.
  for (const auto& other : {kOtherCerts + "/epublickey.pem", std::string()}) {
    ASSERT_EQ(Text(qcrypt::GenerateAndWriteKeyPair(dir)), "");
    const auto private_pem = Read(priv), public_pem = Read(pub);
    // Each state starts from the file that the previous round has repaired, so a repair that fell
    // short would show up in the next rounds too.
    for (const char* state : {"missing", "truncated", "another pair's"}) {
      SCOPED_TRACE(state);
      if (std::string_view(state) == "missing") fs::remove(pub);
      if (std::string_view(state) == "truncated") Write(pub, public_pem->substr(0, 100), 0640);
      if (std::string_view(state) == "another pair's")
        Write(pub, *Read(kOtherCerts + "/epublickey.pem"), 0640);
      if (other.empty()) {
        ASSERT_EQ(Text(qcrypt::EnsureKeyPair(dir)), "");
      } else {
        ASSERT_EQ(Text(qcrypt::InitKeys(dir)), "");
      }
      // The same public key in the same encoding gives the same file, so the repaired one must
      // match the original byte for byte.
      EXPECT_EQ(Read(pub), public_pem);
      EXPECT_EQ(Read(priv), private_pem);
    }
  }
  // A private key that cannot be read: the load fails and writes nothing; the key-pair route
  // makes a new pair.
  Write(priv, "not a key", 0640);
  fs::remove(pub);
  // The first 53 characters end at "open", in front of the path. Both keys are unreadable here,
  // and the public key's error is the one reported.
  EXPECT_EQ(Text(qcrypt::InitKeys(dir)).substr(0, 53),
            "ErrConfigWriteFailed: Failed to read public key, open");
  EXPECT_FALSE(fs::exists(pub));
  ASSERT_EQ(Text(qcrypt::EnsureKeyPair(dir)), "");
  auto made = qcrypt::ReadPrivateFromKeyFiles(dir);
  auto half = qcrypt::ReadPublicFromKeyFiles(dir);
  ASSERT_TRUE(made && half);
  // The two new files have to belong together, not just be readable each by itself.
  EXPECT_TRUE(qcrypt::detail::IsPublicHalf(*half, *made));
}

TEST_F(Keys, DecryptFallsBackToPlaintextOnlyWhileNoKeyCouldBeLoaded) {
  const std::string key = *qcrypt::GenerateEncryptKey(256);
  const std::string blob = *qcrypt::EncryptGCM("pw", key);
  qcrypt::GenericCrypt gc;

  // Nothing stored: the load finds nothing and stored values come back as they are.
  EXPECT_EQ(Text(qcrypt::EncryptWithQELEncKeyStr("pw")),
            "ErrInternalError: Failed to encrypt the cred, nocred");
  // This call starts the load, which finds no wrapped key and ends before its unwrap step, so the
  // fall-back stays allowed.
  EXPECT_EQ(gc.DecryptWithQELEncKeyStr("clear value").value_or("<error>"), "clear value");
  EXPECT_TRUE(qcrypt::LoadStartedForTest());
  EXPECT_TRUE(qcrypt::PlaintextAllowedForTest());
  // The second call does not start another load and still returns the value as it is.
  EXPECT_EQ(gc.DecryptWithQELEncKeyStr("clear value").value_or("<error>"), "clear value");

  // A stored key: the load that the first call starts lets that call decrypt.
  qcrypt::ResetForTest();
  qcrypt::SetQELKeysPath(kCreds);
  PutParam("qelkey", Wrapped(key));
  EXPECT_EQ(gc.DecryptWithQELEncKeyStr(blob).value_or("<error>"), "pw");
  // With the key loaded a clear value is no longer accepted: these ten bytes are too short to be a
  // blob.
  EXPECT_EQ(Text(gc.DecryptWithQELEncKeyStr("not a blob")),
            "ErrInternalError: Failed to decrypt the cred, ErrInternalError: Failed to decrypt, "
            "ciphertext too short");

  // A stored key that does not unwrap: no value is taken for plain text any more.
  qcrypt::ResetForTest();
  qcrypt::SetQELKeysPath(kCreds);
  PutParam("qelkey", Wrapped(key, kOtherCerts));
  // The first round starts the load that fails to unwrap and the second finds it already started;
  // both must refuse rather than return the blob.
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(Text(gc.DecryptWithQELEncKeyStr(blob)),
              "ErrInternalError: Failed to decrypt the cred, nocred");
  }
  EXPECT_EQ(Text(qcrypt::EncryptWithQELEncKeyStr("pw")),
            "ErrInternalError: Failed to encrypt the cred, nocred");
}

TEST_F(Keys, GetEncryptedFromZKDecryptsTheParameter) {
  // A key has to be in memory for the errors below; without one the value could come back as plain
  // text.
  ASSERT_EQ(Text(qcrypt::GenerateQELKey()), "");
  EXPECT_EQ(Text(qcrypt::GetEncryptedFromZK("DB_CRED")),
            "ErrInternalError: Failed to decrypt the cred, ErrInternalError: Failed to decrypt, "
            "ciphertext too short");
  ASSERT_EQ(Text(qcrypt::SetCredInConf("DB_CRED", "s3cret")), "");
  EXPECT_EQ(qcrypt::GetEncryptedFromZK("DB_CRED").value_or("<error>"), "s3cret");
  // A name the store does not accept gives the store's own error, without the decryption's text
  // around it.
  EXPECT_EQ(Text(qcrypt::GetEncryptedFromZK("nosuch")), "Invalid config parameter");
  Cut();
  EXPECT_EQ(Text(qcrypt::GetEncryptedFromZK("DB_CRED")), "store down");
}

TEST_F(Keys, WrapForAnotherServer) {
  const auto other_public = Key(qcrypt::ReadPublicFromKeyFiles(kOtherCerts));
  ASSERT_TRUE(other_public);
  unsigned char* raw = nullptr;
  // OpenSSL allocates the buffer when the pointer is null and returns its length. For an RSA key
  // the encoding is PKCS#1, which is what the wrap expects.
  const int len = i2d_PublicKey(other_public.get(), &raw);
  // Owns the buffer and frees it at the end of the test; the string below is a copy.
  const platform::OsslBytes der(raw);
  const std::string other_der(reinterpret_cast<char*>(der.get()), static_cast<size_t>(len));

  EXPECT_EQ(Text(qcrypt::WrapQELKeyWithPublicKey(other_der)),
            "ErrInternalError: Failed to wrap qelKey, qelkey not initialized");
  ASSERT_EQ(Text(qcrypt::GenerateQELKey()), "");
  const std::string ours = *Param("qelkey");
  auto theirs = qcrypt::WrapQELKeyWithPublicKey(other_der);
  ASSERT_TRUE(theirs) << Text(theirs);
  // The two wraps differ in their bytes, so they are compared by what each pair's private key
  // unwraps.
  EXPECT_EQ(qcrypt::detail::OaepDecrypt(Key(qcrypt::ReadPrivateFromKeyFiles(kOtherCerts)), *theirs)
                .value_or(""),
            KeyUnwrappedFrom(ours).value_or("<none>"));
  // The local pair in memory is untouched.
  ASSERT_EQ(Text(qcrypt::ReWrapQELKey()), "");
  // If the other server's public key had stayed in memory, this re-wrap could not be unwrapped
  // with the local private key.
  EXPECT_TRUE(KeyUnwrappedFrom(*Param("qelkey")));
  EXPECT_TRUE(Text(qcrypt::WrapQELKeyWithPublicKey("garbage"))
                  .starts_with("ErrInternalError: Failed to parse public key, asn1: structure "
                               "error: tags don't match"));
}

// What a keeper's lifetime loads goes with it; a key that was in memory before stays.
TEST_F(Keys, KeeperPutsTheKeyStateBack) {
  const std::string key = *qcrypt::GenerateEncryptKey(256);
  PutParam("qelkey", Wrapped(key));
  {
    // The lock spans the inner block, because the keeper writes the state back when it goes and
    // does not lock by itself.
    qcrypt::KeyLock keys = qcrypt::LockKeys();
    {
      qcrypt::KeyStateKeeper keep(keys);
      ASSERT_EQ(Text(keys.InitQELKeys()), "");
      EXPECT_TRUE(keys.KeyInMemory());
    }
    EXPECT_FALSE(keys.KeyInMemory());
  }
  // The load inside had cleared this flag when it unwrapped the key; the keeper has set it back.
  EXPECT_TRUE(qcrypt::PlaintextAllowedForTest());
  // Memory is empty again, so this really loads the key and gives the second half of the test
  // something to keep.
  ASSERT_EQ(Text(qcrypt::InitQELKeys()), "");
  {
    qcrypt::KeyLock keys = qcrypt::LockKeys();
    qcrypt::KeyStateKeeper keep(keys);
    EXPECT_TRUE(keys.KeyInMemory());
  }
  EXPECT_TRUE(KeyInMemoryIs(key));
}

TEST_F(Keys, OneCallFormsRunUnderTheLockTheirThreadHolds) {
  {
    // From here to the end of the block this thread holds the lock. A free function that tried to
    // take it again would hang the test.
    qcrypt::KeyLock lock = qcrypt::LockKeys();
    EXPECT_EQ(Text(lock.GenerateQELKey()), "");
    // As another package would, called from inside the workflow.
    EXPECT_TRUE(qcrypt::HasQELEncKey());
    EXPECT_EQ(Text(qcrypt::SetCredInConf("DB_CRED", "pw")), "");
    EXPECT_EQ(qcrypt::GetEncryptedFromZK("DB_CRED").value_or(""), "pw");
    // Goes before `lock`, since locals are destroyed in reverse order, and releases nothing when
    // it does.
    qcrypt::KeyLock inner = qcrypt::LockKeys();
    EXPECT_TRUE(inner.KeyInMemory());
  }
  // The outermost hold released the lock: another thread gets it.
  std::thread other([] { EXPECT_TRUE(qcrypt::LockKeys().KeyInMemory()); });
  // If the nested locks had kept the mutex, the other thread would wait for ever and the join with
  // it.
  other.join();
}

TEST_F(Keys, NoKeyBlobOrCredentialReachesTheLog) {
  qeltest::LogCapture capture;
  std::vector<std::string> secrets = {"Cred-Secret-42"};
  {
    qcrypt::KeyLock lock = qcrypt::LockKeys();
    ASSERT_EQ(Text(lock.GenerateQELKey()), "");
    ASSERT_EQ(Text(lock.SetCredInConf("DB_CRED", secrets[0])), "");
    EXPECT_EQ(lock.GetEncryptedFromZK("DB_CRED").value_or(""), secrets[0]);
    // This failure and the next are there for their log lines, which must not carry the value
    // either.
    EXPECT_FALSE(lock.DecryptWithQELEncKeyStr("short"));
    EXPECT_FALSE(lock.SetCredInConf("dbuser", secrets[0]) == nullptr);
  }
  // Adds the unwrapped key, its wrap and the credential's blob to the clear credential. Index 1 is
  // the key itself, which is wrapped again below for the wrong pair.
  secrets.push_back(*KeyUnwrappedFrom(*Param("qelkey")));
  secrets.push_back(*Param("qelkey"));
  secrets.push_back(*Param("db_cred"));
  qcrypt::ResetForTest();
  PutParam("qelkey", Wrapped(secrets[1], kOtherCerts));
  // A failed unwrap writes its own errors to the log, so that path is covered as well.
  EXPECT_NE(qcrypt::InitQELKeys(), nullptr);

  const std::string log = capture.Text();
  // These two lines prove that the capture works, without which the search below would pass on an
  // empty log. 14 is the length of "Cred-Secret-42".
  EXPECT_NE(log.find("Wrap qelKey done. encKeyLen:256"), std::string::npos);
  EXPECT_NE(log.find("Before Encrypt: 14"), std::string::npos);
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    // Any eight bytes in a row of a secret would show it.
    for (std::size_t at = 0; at + 8 <= secrets[i].size(); at += 4) {
      // The pieces start every four bytes: for the 14-byte credential these are the pieces at 0
      // and 4.
      EXPECT_EQ(log.find(secrets[i].substr(at, 8)), std::string::npos) << i << " at " << at;
    }
  }
}

TEST_F(Keys, LoadsAndGenerationsFromTwoThreads) {
  // A first key before the threads start lets the load and the look-up succeed from the first
  // round on.
  ASSERT_EQ(Text(qcrypt::GenerateQELKey()), "");
  std::atomic<int> failures{0};
  // Generation empties and refills memory and the stored copies under one lock, so the other
  // thread must not see a state without a key. The threads count failures in an atomic, and the
  // check follows after both are done.
  std::thread generator([&] {
    for (int i = 0; i < 20; ++i) {
      if (qcrypt::GenerateQELKey() != nullptr) failures++;
    }
  });
  std::thread user([&] {
    for (int i = 0; i < 20; ++i) {
      if (qcrypt::InitQELKeys() != nullptr) failures++;
      if (!qcrypt::HasQELEncKey()) failures++;
      auto blob = qcrypt::EncryptWithQELEncKeyStr("pw");
      if (!blob) failures++;
      // Sets the same directory again, so the paths are written while the other thread generates,
      // without changing where the files go.
      qcrypt::SetQELKeysPath(kCreds);
    }
  });
  generator.join();
  user.join();
  EXPECT_EQ(failures.load(), 0);
  // Whatever the order, memory, the parameter and the key file hold one key.
  auto key = KeyUnwrappedFrom(*Param("qelkey"));
  ASSERT_TRUE(key);
  // A generation that mixed with another would leave a wrap in the store that belongs to a
  // different key than the one in memory.
  EXPECT_TRUE(KeyInMemoryIs(*key));
  EXPECT_EQ(Read(kKeyFile), Param("qelkey"));
}

}  // namespace
