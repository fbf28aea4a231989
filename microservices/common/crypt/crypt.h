#pragma once

// The product key (the QEL key: 32 random bytes, an AES-256 key) wrapped under the local RSA
// key pair, and the credentials encrypted with it.
//
// At rest the QEL key exists only wrapped by RSA-OAEP (SHA-256, empty label): as the parameter
// "qelkey", as the key file ".encQELKey" of the credentials directory, and once per scale server
// under that server's own public key. A credential blob is AES-GCM ciphertext, the 16-byte tag
// and the 12-byte nonce, as raw bytes.
//
// Locking. The key state (the key in memory, the key pair in memory, the load-started and
// plaintext-allowed flags, the credentials directory and its file paths) is process-wide and
// guarded by one lock. A workflow that needs several key operations in one piece takes the lock
// once with LockKeys() and calls the operations on the KeyLock it holds; each free function of
// the same name takes the lock for that one call. On a thread that already holds the lock (a
// workflow that calls another package, which calls a free function) the free functions and
// LockKeys() run under that hold instead of waiting for themselves; the lock is released when
// the outermost KeyLock goes. The key-pair file operations, EncryptGCM and DecryptGCM touch no
// key state and take no lock.
//
// Directories are used as given: callers pass fixed paths through platform::HostPath.

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shared/platform/text/error.h"

namespace qcrypt {

// An RSA key held by OpenSSL; a private key also carries its public half.
using RsaKey = std::shared_ptr<EVP_PKEY>;

struct RsaKeyPair {
  RsaKey private_key;
  RsaKey public_key;
};

// Key-pair files of the certificates directory.
inline constexpr std::string_view kPrivateKeyFile = "eprivatekey.pem";
inline constexpr std::string_view kPublicKeyFile = "epublickey.pem";
// Names of the files in the credentials directory.
inline constexpr std::string_view kKeyFileName = ".encQELKey";
inline constexpr std::string_view kCredsFileName = ".encQELCreds";
// The credentials directory before any SetQELKeysPath (relative to the working directory).
inline constexpr std::string_view kDefaultCredsDir = ".creds";

// The certificates directory: dir when not empty, else the host's certificates directory when
// it exists, else the fall-back one.
std::string finalPath(std::string_view dir);

// ---- Key-pair files and primitives: no key state, no lock.

// A new RSA-2048 key pair from the system's random source.
platform::Result<RsaKeyPair> GenerateRsaKeyPair();
// Writes eprivatekey.pem, then epublickey.pem, each as one PKCS #1 PEM block, whole (a new file
// gets mode 0640, an existing one keeps its mode). The key pair in memory is not changed.
platform::Err WriteKeystoFile(std::string_view dir, const RsaKey& private_key,
                              const RsaKey& public_key);
// GenerateRsaKeyPair, then WriteKeystoFile; the first failure.
platform::Err GenerateAndWriteKeyPair(std::string_view dir);
// Makes the key pair of dir whole: nothing when both files are there, readable and belong
// together; the public key written again from the private key when that is whole and the
// public key is missing, unreadable or another key's (what is wrapped under the pair stays
// usable); a new pair only when the private key is missing or unreadable. Since the private key
// is written first, a pair cut short in between is always repaired this way.
platform::Err EnsureKeyPair(std::string_view dir);
// The key of the first PEM block of the file (whatever its type), parsed as PKCS #1.
platform::Result<RsaKey> ReadPrivateFromKeyFiles(std::string_view dir);
platform::Result<RsaKey> ReadPublicFromKeyFiles(std::string_view dir);

// bits/8 random bytes for 128 or 256 bits (0 stands for 256); an empty text when the random
// source fails. Any other size is a caller's fault: an "ErrInternalError" "keysize".
platform::Result<std::string> GenerateEncryptKey(uint16_t bits);

// AES-GCM with a 16-, 24- or 32-byte key: the blob is ciphertext, tag and a fresh nonce.
platform::Result<std::string> EncryptGCM(std::string_view plaintext, std::string_view key);
platform::Result<std::string> DecryptGCM(std::string_view blob, std::string_view key);

// ---- The key state.

struct KeyState;

// Holds the key-state lock while alive; the key operations of a workflow run through it.
class KeyLock {
 public:
  KeyLock(KeyLock&&) = default;
  KeyLock& operator=(KeyLock&&) = delete;
  ~KeyLock();

  // Reads the key pair of dir into memory. A public key file that is missing, unreadable or
  // another key's is written again from a whole private key first (as EnsureKeyPair does, never
  // making a new pair). Otherwise a failed read leaves that half empty; the first failure, the
  // public key's before the private key's.
  platform::Err InitKeys(std::string_view dir);
  // Wraps key bytes under the public key in memory (read from the default directory when
  // there is none).
  platform::Result<std::string> WrapQELKey(std::string_view key);
  // Unwraps under the private key in memory (read from the default directory when there is
  // none).
  platform::Result<std::string> UnwrapQELKey(std::string_view wrapped);
  // Wraps the key in memory under the PKCS #1 DER public key of another server; the key pair
  // in memory is neither used nor changed.
  platform::Result<std::string> WrapQELKeyWithPublicKey(std::string_view der);

  // Loads the QEL key into memory: nothing to do when one is there; otherwise from this
  // server's per-server copy (environment "UUID" set) or from "qelkey", else the key file.
  platform::Err InitQELKeys();
  // A new key in memory, stored as ReWrapQELKey does; on failure memory is emptied.
  platform::Err GenerateQELKey();
  // Wraps the key in memory under the key pair and stores it in "qelkey" and the key file,
  // and empties "rsa".
  platform::Err ReWrapQELKey();
  // Brings the key file in line with "qelkey" (or "qelkey" with the key file when empty).
  platform::Err UpdateQELKey();
  // Whether a wrapped key is stored in "qelkey" or in the key file.
  bool HasQELEncKey();

  // The credentials directory; both file paths follow it (directory, "/", name).
  void SetQELKeysPath(std::string_view dir);
  platform::Result<std::string> EncryptWithQELEncKeyStr(std::string_view credential);
  platform::Result<std::string> DecryptWithQELEncKeyStr(std::string_view blob);
  // Stores a credential encrypted: in the parameter of the name (in one step with the
  // parameters given in with, all of them or none), then as the name's record of the
  // credentials file.
  platform::Err SetCredInConf(
      std::string_view name, std::string_view credential,
      const std::vector<std::pair<std::string_view, std::string_view>>& with = {});
  // Writes the name's record of the credentials file again from the stored parameter when the
  // record is missing or differs from it (the other records kept), and logs that it did. A
  // parameter that is empty or cannot be read leaves the file as it is.
  platform::Err SetCredFileFromConf(std::string_view name);
  // The parameter's value, decrypted.
  platform::Result<std::string> GetEncryptedFromZK(std::string_view name);

  bool KeyInMemory() const;
  const std::string& KeyFilePath() const;
  const std::string& CredsFilePath() const;

 private:
  friend KeyLock LockKeys();
  friend struct KeyLockAccess;
  explicit KeyLock(KeyState& state);
  KeyLock(KeyState& state, std::defer_lock_t);  // a view of this thread's hold

  std::unique_lock<std::mutex> lock_;
  KeyState* state_;
};

// Takes the key-state lock (waiting for it), or gives a view of it on a thread that holds it.
KeyLock LockKeys();

// Puts the key state that a KeyLock guards back as it was when this was made, once it goes: the
// QEL key in memory (wiped when it was loaded meanwhile), the key pair in memory and the load
// flags. For work whose loads must not stay, such as a key read through a store connection
// that is not the service's own. Must go before the KeyLock does.
class KeyStateKeeper {
 public:
  explicit KeyStateKeeper(KeyLock& keys);
  ~KeyStateKeeper();
  KeyStateKeeper(const KeyStateKeeper&) = delete;
  KeyStateKeeper& operator=(const KeyStateKeeper&) = delete;

 private:
  KeyState* state_;
  std::string key_;
  RsaKey public_key_;
  RsaKey private_key_;
  bool load_started_;
  bool plaintext_allowed_;
};

// One-call forms: each takes the key-state lock for its own duration.
platform::Err InitKeys(std::string_view dir);
platform::Result<std::string> WrapQELKey(std::string_view key);
platform::Result<std::string> UnwrapQELKey(std::string_view wrapped);
platform::Result<std::string> WrapQELKeyWithPublicKey(std::string_view der);
platform::Err InitQELKeys();
platform::Err GenerateQELKey();
platform::Err ReWrapQELKey();
platform::Err UpdateQELKey();
bool HasQELEncKey();
void SetQELKeysPath(std::string_view dir);
platform::Result<std::string> EncryptWithQELEncKeyStr(std::string_view credential);
platform::Err SetCredInConf(std::string_view name, std::string_view credential);
platform::Result<std::string> GetEncryptedFromZK(std::string_view name);

// Decrypts stored credentials; takes the key-state lock for the call.
struct GenericCrypt {
  platform::Result<std::string> DecryptWithQELEncKeyStr(std::string_view blob) const;
};

// The configuration-service mark: set by the whole-configuration apply, never cleared. It has
// its own guard, not the key-state lock.
void SetInQELConfig();
bool InQELConfig();

}  // namespace qcrypt
