#pragma once

// The table of where InitQELKeys finds the wrapped key, run by the unit tests over the
// in-memory store and by tests/crypt over a real ZooKeeper. Test code only.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/testing.h"
#include "shared/platform/os/env.h"
#include "shared/platform/os/os.h"
#include "shared/vxterr/error.h"

namespace qcrypt::cases {

inline const std::string kQelKeyNode = "/kandorwell/qel/config/qelkey";
inline const std::string kServerKeyNode = "/kandorwell/qel/config/datascale/serverkey/";
inline constexpr char kUuid[] = "6f1c2a7e-0b3d-4f59-a8c4-2e9d7b15c630";

// What the table needs of a store.
struct Store {
  // Empties the key copies and makes the store reachable again.
  std::function<void()> reset;
  // Creates or replaces a node (parents exist or are made).
  std::function<void(const std::string& path, const std::string& data)> put;
  // Makes every later store operation fail until reset.
  std::function<void()> cut;
  // The error text a cut store gives, or "" when any text will do.
  std::string cut_text;
};

// Three keys, each wrapped under the local key pair: 1 goes into "qelkey", 2 into the per-server
// node, 3 into the key file.
struct Material {
  std::string certs_dir;
  std::string creds_dir;
  std::string keys[4];
  std::string wrapped[4];
};

inline std::string Text(const platform::Err& err) { return err ? err->Error() : ""; }

inline Material MakeMaterial(const std::string& certs_dir, const std::string& creds_dir) {
  Material m{certs_dir, creds_dir, {}, {}};
  KeyLock lock = LockKeys();
  EXPECT_EQ(Text(lock.InitKeys(certs_dir)), "");
  for (int i = 1; i <= 3; ++i) {
    m.keys[i] = *GenerateEncryptKey(256);
    auto w = lock.WrapQELKey(m.keys[i]);
    EXPECT_TRUE(w.has_value()) << Text(w.error());
    m.wrapped[i] = w.value_or("");
  }
  return m;
}

// Which of the three keys is in memory (0 for none), told by a credential it encrypts.
inline int KeyInMemory(const Material& m) {
  KeyLock lock = LockKeys();
  if (!lock.KeyInMemory()) return 0;
  auto blob = lock.EncryptWithQELEncKeyStr("probe");
  for (int i = 1; i <= 3; ++i) {
    if (blob && DecryptGCM(*blob, m.keys[i]).value_or("") == "probe") return i;
  }
  return -1;
}

struct LoadCase {
  const char* name;
  bool uuid;          // "UUID" set during the load
  bool param;         // "qelkey" holds key 1
  int node;           // the per-server node: 0 missing, 1 empty, 2 holding key 2
  bool file;          // the key file holds key 3
  bool preload;       // a load from "qelkey" first, after which the store is cut
  bool cut;           // the store fails every operation
  const char* error;  // the load's error text ("{store}" for the cut store's), "" for none
  int key;            // the key in memory afterwards
  bool plaintext;     // the plaintext-allowed flag afterwards
};

inline const LoadCase kLoadCases[] = {
    {"key in memory: nothing read", false, true, 0, true, true, true, "", 1, false},
    {"UUID without its node: no other copy consulted", true, true, 0, true, false, false,
     "ErrInternalError: Failed to get the qelKey, Failed to get qelKey from zookeeper.", 0, true},
    {"UUID node holds the key", true, true, 2, true, false, false, "", 2, false},
    {"UUID node empty: the key file", true, true, 1, true, false, false, "", 3, false},
    {"qelkey before the key file", false, true, 0, true, false, false, "", 1, false},
    {"empty qelkey: the key file", false, false, 0, true, false, false, "", 3, false},
    {"nothing stored anywhere", false, false, 0, false, false, false,
     "ErrInternalError: Failed to get the qelKey, ErrConfigNotFound: Failed to get qelKey from "
     "Zookeeper/file",
     0, true},
    {"store unreachable: no fall-back to the key file", false, true, 0, true, false, true,
     "ErrInternalError: Failed to get the qelKey, {store}", 0, true},
};

inline void RunLoadCases(const Store& store, const Material& m) {
  const std::string key_file = m.creds_dir + "/" + std::string(kKeyFileName);
  for (const LoadCase& c : kLoadCases) {
    SCOPED_TRACE(c.name);
    ResetForTest();
    store.reset();
    std::filesystem::remove(key_file);
    SetQELKeysPath(m.creds_dir);
    ASSERT_EQ(Text(InitKeys(m.certs_dir)), "");
    if (c.param) store.put(kQelKeyNode, m.wrapped[1]);
    if (c.node == 1) store.put(kServerKeyNode + kUuid, "");
    if (c.node == 2) store.put(kServerKeyNode + kUuid, m.wrapped[2]);
    if (c.file) {
      ASSERT_EQ(platform::WriteFileWhole(key_file, m.wrapped[3], 0600), nullptr);
    }
    if (c.preload) {
      ASSERT_EQ(Text(InitQELKeys()), "");
    }
    if (c.cut) store.cut();
    if (c.uuid) {
      EXPECT_EQ(platform::SetEnv("UUID", kUuid), nullptr);
    }
    platform::Err err = InitQELKeys();
    platform::UnsetEnv("UUID");
    std::string want = c.error;
    if (const auto at = want.find("{store}"); at != std::string::npos) {
      ASSERT_NE(err, nullptr);
      want.replace(at, 7, store.cut_text);
      if (store.cut_text.empty()) {
        EXPECT_TRUE(Text(err).starts_with(want)) << Text(err);
        EXPECT_EQ(Text(err).find("ErrConfigNotFound"), std::string::npos) << Text(err);
        want = Text(err);
      }
    }
    EXPECT_EQ(Text(err), want);
    EXPECT_TRUE(LoadStartedForTest());
    EXPECT_EQ(PlaintextAllowedForTest(), c.plaintext);
    store.reset();
    EXPECT_EQ(KeyInMemory(m), c.key);
  }
}

}  // namespace qcrypt::cases
