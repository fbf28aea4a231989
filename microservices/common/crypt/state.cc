// The process-wide key state and the operations on it: loading, creating and re-wrapping the
// QEL key, and the credentials encrypted with it.

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "microservices/common/crypt/creds_file.h"
#include "microservices/common/crypt/crypt.h"
#include "microservices/common/crypt/internal.h"
#include "microservices/common/crypt/key_state.h"
#include "shared/platform/os/env.h"
#include "shared/platform/os/os.h"
#include "shared/platform/text/format.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/datascale.h"
#include "shared/qzk/qzk.h"
#include "shared/vxterr/error.h"

namespace qcrypt {

using detail::Wipe;
using platform::Err;
using platform::Fail;

// One flag for the whole process, set by SetInQELConfig and read by InQELConfig. It is atomic
// because neither of them takes the key lock.
std::atomic<bool> detail::in_qel_config{false};

namespace {

constexpr std::string_view kQelKeyParam = "qelkey";
constexpr std::string_view kRsaParam = "rsa";

// The state is allocated on first use and not destroyed, so a thread still running while the
// process exits finds a live mutex and key. C++ runs the initialization once even when several
// threads come here together.
KeyState& State() {
  static KeyState* state = new KeyState;
  return *state;
}

// The key state while this thread holds its lock: the one-call forms then run under that lock
// instead of waiting for themselves.
thread_local KeyState* held = nullptr;

// The key file's content; a file that cannot be read counts as empty.
std::string ReadKeyFile(const KeyState& s) {
  // Callers cannot tell a missing file from an empty one; for each of them both mean that the file
  // holds no copy of the key.
  auto content = platform::ReadFile(s.key_file);
  return content ? std::move(*content) : std::string();
}

// Writes a wrapped key as the whole key file (a new file gets no permission bits); a failure
// is only logged.
void WriteKeyFile(const KeyState& s, std::string_view wrapped) {
  if (Err err = platform::WriteFileWhole(s.key_file, wrapped, 0)) {
    qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt, err}.Errorf(
        "Failed to write the wrapped qelKey to %s: %v", s.key_file, err);
  }
}

// A failed read clears the pointer instead of leaving an older key behind. WrapLocked then finds
// null and tries the files again on its next call.
Err InitPubKey(KeyState& s, std::string_view dir) {
  auto key = ReadPublicFromKeyFiles(dir);
  s.public_key = key ? *key : nullptr;
  return key ? nullptr : key.error();
}

Err InitPriKey(KeyState& s, std::string_view dir) {
  auto key = ReadPrivateFromKeyFiles(dir);
  s.private_key = key ? *key : nullptr;
  return key ? nullptr : key.error();
}

// RSA-OAEP of the key bytes under public_key, with the wrap's failure and log lines. An empty
// key is never wrapped: a stored wrap of nothing would replace the real key's copies.
platform::Result<std::string> Wrap(const RsaKey& public_key, std::string_view key) {
  auto log = qlog::LogFields{qlog::kModAuth, qlog::kOpCrypt};
  auto wrapped = detail::OaepEncrypt(public_key, key);
  if (!wrapped) {
    Err err = vxterr::New(vxterr::ErrInternalError, "Failed to encrypt", wrapped.error());
    qlog::LogFields{qlog::kModAuth, qlog::kOpCrypt, wrapped.error()}.Errorf(
        "Encrypt qelKey: err:%v", wrapped.error());
    return Fail(err);
  }
  // The log gets the length and not the bytes. With a 2048-bit pair the line ends in 256.
  log.Debugf("Wrap qelKey done. encKeyLen:%d", wrapped->size());
  return wrapped;
}

Err EmptyKeyRefused() {
  Err err = vxterr::New(vxterr::ErrInternalError, "Failed to wrap qelKey, qelkey not initialized");
  qlog::LogFields{qlog::kModAuth, qlog::kOpCrypt, err}.Error(err);
  return err;
}

// The empty key is refused before the public key is looked at, so that refusal does not depend on
// the key files. A public key that InitKeys has set is used as it is; otherwise it is read here on
// first need and kept for later calls.
platform::Result<std::string> WrapLocked(KeyState& s, std::string_view key) {
  if (key.empty()) return Fail(EmptyKeyRefused());
  if (!s.public_key) {
    if (Err err = InitPubKey(s, "")) return Fail(err);
  }
  return Wrap(s.public_key, key);
}

// Two kinds of failure leave here: an error from reading the private key passes through unchanged,
// while a failed decryption is logged and put under "Failed to decrypt qelKey". The caller's
// state.key is not touched; storing the result is left to LoadLocked.
platform::Result<std::string> UnwrapLocked(KeyState& s, std::string_view wrapped) {
  if (!s.private_key) {
    if (Err err = InitPriKey(s, "")) return Fail(err);
  }
  auto key = detail::OaepDecrypt(s.private_key, wrapped);
  if (!key) {
    Err err = vxterr::New(vxterr::ErrInternalError, "Failed to decrypt qelKey", key.error());
    qlog::LogFields{qlog::kModAuth, qlog::kOpCrypt, err}.Error(err);
    return Fail(err);
  }
  return key;
}

// Finds the wrapped key and unwraps it into memory; the failure before the load's wrapper.
Err LoadLocked(KeyState& s) {
  // A key in memory ends the load with success before the environment, the store or the file is
  // looked at. A changed stored copy is therefore not picked up while a key is loaded.
  if (!s.key.empty()) return nullptr;
  const std::string uuid = platform::GetEnv("UUID");
  std::string wrapped;
  if (!uuid.empty()) {
    // A scale server: its own copy, wrapped under its own key pair.
    auto node = qzk::GetServerKeyConfig(uuid);
    // A store that cannot be read ends the load here. Going on to the key file could bring in an
    // outdated key while the store holds a newer one.
    if (!node) {
      qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt, node.error()}.Errorf(
          "Failed to get qelKey from zookeeper:%v", node.error());
      return node.error();
    }
    // A missing node is an error, but a node that exists and is empty falls through to the key
    // file below. The shared "qelkey" parameter is not consulted for a scale server, since its
    // copy is wrapped for another pair.
    if (!node->found) {
      qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt}.Errorf(
          "Failed to get qelKey from zookeeper:%v", Err());
      return platform::NewError("Failed to get qelKey from zookeeper.");
    }
    if (!node->data.empty()) {
      wrapped = std::move(node->data);
    } else {
      qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt}.Errorf(
          "Failed to get qelKey from zookeeper, reading from file");
      wrapped = ReadKeyFile(s);
    }
  } else {
    auto param = qzk::GetConfigParam(kQelKeyParam);
    // The same distinction as for the node: a failed read returns its error, and just an empty
    // value leads to the key file.
    if (!param) {
      qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt, param.error()}.Errorf(
          "Failed to get qelKey from zookeeper:%v", param.error());
      return param.error();
    }
    if (!param->empty()) {
      wrapped = std::move(*param);
    } else {
      qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt}.Errorf(
          "Failed to get qelKey from zookeeper, reading from file");
      wrapped = ReadKeyFile(s);
    }
  }
  // This return comes before plaintext_allowed is cleared. With no wrapped key anywhere,
  // DecryptLocked goes on handing stored clear values back as they are.
  if (wrapped.empty()) {
    Err err = vxterr::New(vxterr::ErrConfigNotFound, "Failed to get qelKey from Zookeeper/file");
    qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt, err}.Error(err);
    return err;
  }
  auto key = UnwrapLocked(s, wrapped);
  Wipe(s.key);
  if (key) s.key = std::move(*key);
  // Cleared whether or not the unwrap worked. A wrapped key exists, so stored values are expected
  // to be encrypted, and handing them back as clear text after a failed unwrap would pass a blob
  // off as a credential.
  s.plaintext_allowed = false;
  return key ? nullptr : key.error();
}

// load_started is set before the attempt, so a failed load counts too and DecryptLocked does not
// start another one by itself. An explicit InitQELKeys call still tries again as long as no key is
// in memory.
Err InitQELKeysLocked(KeyState& s) {
  s.load_started = true;
  if (Err err = LoadLocked(s)) {
    Err wrapped = vxterr::New(vxterr::ErrInternalError, "Failed to get the qelKey", err);
    qlog::Error(wrapped);
    return wrapped;
  }
  qlog::Debug("Initialized QEL keys successfully");
  return nullptr;
}

// The order is "qelkey", then emptying "rsa", then the key file, and a failed store write stops it
// without undoing what came before. If "rsa" fails, "qelkey" already holds the new wrap and the
// key file still has its old content. A failed file write does not change the result.
Err ReWrapLocked(KeyState& s) {
  auto wrapped = WrapLocked(s, s.key);
  if (!wrapped) return wrapped.error();
  if (Err err = qzk::SetConfigParam(kQelKeyParam, *wrapped)) return err;
  if (Err err = qzk::SetConfigParam(kRsaParam, "")) return err;
  WriteKeyFile(s, *wrapped);
  return nullptr;
}

platform::Result<std::string> DecryptLocked(KeyState& s, std::string_view blob) {
  // The first decryption without a key starts the load by itself, once per process state. The
  // result is ignored here because the checks below read its outcome from the key and
  // plaintext_allowed.
  if (s.key.empty() && s.plaintext_allowed && !s.load_started) {
    platform::IgnoreError(InitQELKeysLocked(s),
                          "the text is returned as it is either way; a later call decrypts");
    qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt}.Debugf(
        "Init QEL Key not called for the module");
  }
  // With a key in memory there is no plain text fall-back: a value that does not decrypt is an
  // error.
  if (!s.key.empty()) {
    auto plain = DecryptGCM(blob, s.key);
    if (!plain) {
      Err err = vxterr::New(vxterr::ErrInternalError, "Failed to decrypt the cred", plain.error());
      qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt, err}.Debug(err);
      return Fail(err);
    }
    return plain;
  }
  // Stored clear values of installations that never had a key come back as they are, as long
  // as no key load has reached its unwrap step.
  if (s.plaintext_allowed) return std::string(blob);
  // Reached when a load found a wrapped key but could not unwrap it.
  return Fail(vxterr::New(vxterr::ErrInternalError, "Failed to decrypt the cred, nocred"));
}

// Encrypts the credential, stores it together with the parameters in `with`, then updates the
// credentials file. The store comes first, so a refused store write leaves the file as it was; a
// file failure after it leaves the new value in the store.
Err SetCredLocked(KeyState& s, std::string_view name, std::string_view credential,
                  const std::vector<std::pair<std::string_view, std::string_view>>& with) {
  if (s.key.empty()) {
    return vxterr::New(vxterr::ErrInternalError,
                       "Failed to set cred in conf, qelkey not initialized");
  }
  // The lambda brings the failures after the key check to one place, where they are logged with
  // the parameter's name and without the credential.
  Err err = [&]() -> Err {
    // A blob is raw bytes: one with a line that would read as the start of a record is made
    // again under a new nonce, so that the file's readers get back the whole blob. About one
    // blob in a thousand is such a one; eight tries leave it next to never.
    auto blob = EncryptGCM(credential, s.key);
    // The blob made above counts as the first try, so this loop makes at most seven more. A failed
    // encryption ends it at once.
    for (int tries = 1; blob && !ReadsBackWhole(*blob) && tries < 8; ++tries) {
      blob = EncryptGCM(credential, s.key);
    }
    if (!blob) return blob.error();
    // The credential joins the caller's parameters in one list, so that a user name and its
    // password go to the store in a single call and not one after the other.
    std::vector<std::pair<std::string_view, std::string_view>> params = with;
    params.emplace_back(name, *blob);
    if (Err e = qzk::SetConfigParams(params)) return e;
    auto old = platform::ReadFile(s.creds_file);
    const std::string content = old ? std::move(*old) : std::string();
    // Just these two names have a record in the file. The check follows the store write, so
    // "dbuser" ends in this error with its parameter already stored and the file unchanged.
    if (name != kDbCred && name != kKafkaCertCred) {
      return vxterr::New(vxterr::ErrInternalError,
                         platform::Sprintf("Invalid config param %s", name));
    }
    std::string record(name);
    record += '=';
    record += *blob;
    return platform::WriteFileWhole(s.creds_file, UpdateCredsFile(content, name, record), 0);
  }();
  if (err) {
    qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt, err}.Errorf(
        "Failed to set cred for param %s, err:%v", name, err);
    return err;
  }
  qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt}.Debugf("Successfully set cred for param %s",
                                                            name);
  return nullptr;
}

}  // namespace

// `held` is set after the mutex has been taken, so from here on LockKeys on this thread borrows
// the state instead of locking again.
KeyLock::KeyLock(KeyState& state) : lock_(state.mu), state_(&state) { held = &state; }

// A borrowed KeyLock owns no lock and leaves `held` alone; clearing it would make the next nested
// call wait for the mutex its own thread holds.
KeyLock::~KeyLock() {
  if (lock_.owns_lock()) held = nullptr;
}

// Refers to the state without taking the mutex or setting `held`. It relies on a lock the thread
// already has.
KeyLock::KeyLock(KeyState& state, std::defer_lock_t)
    : lock_(state.mu, std::defer_lock), state_(&state) {}

// The first call on a thread locks, and calls made while that lock lives get a borrowed one. A
// borrowed lock must end before the outermost one, which alone releases the mutex.
KeyLock LockKeys() { return held != nullptr ? KeyLockAccess::Borrow(*held) : KeyLock(State()); }

// Takes copies of the key, the pair and both flags. The destructor writes to the state without
// locking, so the KeyLock passed in has to outlive the keeper.
KeyStateKeeper::KeyStateKeeper(KeyLock& keys) : state_(&KeyLockAccess::StateOf(keys)) {
  key_ = state_->key;
  public_key_ = state_->public_key;
  private_key_ = state_->private_key;
  load_started_ = state_->load_started;
  plaintext_allowed_ = state_->plaintext_allowed;
}

// Wipes a key loaded in the meantime before the saved one replaces it. Both flags go back as well,
// so a load made under the keeper does not count as started and does not end the plain text
// fall-back. The file paths are not saved, so a directory set meanwhile stays.
KeyStateKeeper::~KeyStateKeeper() {
  Wipe(state_->key);
  state_->key = std::move(key_);
  state_->public_key = std::move(public_key_);
  state_->private_key = std::move(private_key_);
  state_->load_started = load_started_;
  state_->plaintext_allowed = plaintext_allowed_;
}

Err KeyLock::InitKeys(std::string_view dir) {
  KeyState& s = *state_;
  auto public_key = ReadPublicFromKeyFiles(dir);
  auto private_key = ReadPrivateFromKeyFiles(dir);
  // The private key decides: when it is readable and the public key is missing, damaged or from
  // another pair, the public half is derived from it and written again. Without this check, keys
  // could be wrapped that the local private key cannot unwrap.
  if (private_key && !(public_key && detail::IsPublicHalf(*public_key, *private_key))) {
    RsaKey half;
    platform::IgnoreError(detail::WritePublicHalf(dir, *private_key, &half),
                          "logged; the pair in memory is whole, and the next load writes the "
                          "file again");
    if (half) public_key = half;
  }
  // The public key's error is reported first, and in that case the private key in memory stays as
  // it was. If just the private key fails, the public key is set and the private one is cleared.
  s.public_key = public_key ? *public_key : nullptr;
  if (!public_key) return public_key.error();
  s.private_key = private_key ? *private_key : nullptr;
  return private_key ? nullptr : private_key.error();
}

platform::Result<std::string> KeyLock::WrapQELKey(std::string_view key) {
  return WrapLocked(*state_, key);
}

platform::Result<std::string> KeyLock::UnwrapQELKey(std::string_view wrapped) {
  return UnwrapLocked(*state_, wrapped);
}

// Wraps the key in memory for another server, whose public key comes as PKCS#1 DER. That key is
// used for this call alone and the local pair stays in place. The DER is parsed first, so a
// malformed one is reported even when no key is loaded.
platform::Result<std::string> KeyLock::WrapQELKeyWithPublicKey(std::string_view der) {
  auto public_key = detail::ParsePKCS1PublicKey(der);
  if (!public_key) {
    Err err =
        vxterr::New(vxterr::ErrInternalError, "Failed to parse public key", public_key.error());
    qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt, err}.Error(err);
    return Fail(err);
  }
  if (state_->key.empty()) return Fail(EmptyKeyRefused());
  return Wrap(*public_key, state_->key);
}

Err KeyLock::InitQELKeys() { return InitQELKeysLocked(*state_); }

Err KeyLock::GenerateQELKey() {
  KeyState& s = *state_;
  auto key = GenerateEncryptKey(256);
  Err err;
  // Generation can fail in two ways, with an error or with an empty key, and both must stop before
  // anything is stored.
  if (!key) {
    err = key.error();
  } else if (key->empty()) {
    // The random source failed: nothing is wrapped or stored.
    err = vxterr::New(vxterr::ErrInternalError, "Failed to generate qelKey");
  } else {
    Wipe(s.key);
    // The new key goes into memory first because ReWrapLocked wraps what it finds there.
    s.key = std::move(*key);
    err = ReWrapLocked(s);
  }
  if (err) {
    // After any failure memory is empty, even of the key that was there before the call. Copies
    // already written to the store remain, and a later load can read them.
    Wipe(s.key);
    qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt, err}.Errorf(
        "Generate QEL key returning: err:%v", err);
  }
  return err;
}

Err KeyLock::ReWrapQELKey() { return ReWrapLocked(*state_); }

// Compares the two wrapped copies byte by byte without unwrapping either. The parameter wins when
// both exist: "W1" in the store and "W0" in the file leave "W1" in both. With an empty parameter
// and "W1" in the file, the file's copy goes to the store.
Err KeyLock::UpdateQELKey() {
  KeyState& s = *state_;
  const std::string file = ReadKeyFile(s);
  auto param = qzk::GetConfigParam(kQelKeyParam);
  if (!param) {
    qlog::LogFields{qlog::kModDatabase, qlog::kOpInit, param.error()}.Errorf("No QEL key found");
    return param.error();
  }
  if (*param == file) {
    if (file.empty()) qlog::LogFields{qlog::kModDatabase, qlog::kOpInit}.Errorf("No QEL key found");
    return nullptr;
  }
  if (!param->empty()) {
    WriteKeyFile(s, *param);
    return nullptr;
  }
  // The parameter lost its copy while the key file kept one: put it back.
  return qzk::SetConfigParam(kQelKeyParam, file);
}

// Tells whether a wrapped copy exists, not whether it can be unwrapped. Unlike the load, it goes
// on to the key file even when the store cannot be read.
bool KeyLock::HasQELEncKey() {
  auto param = qzk::GetConfigParam(kQelKeyParam);
  if (param && !param->empty()) return true;
  const Err read_err = param ? Err() : param.error();
  qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt, read_err}.Debugf(
      "Failed to get qelKey from zookeeper, reading from file:%v", read_err);
  return !ReadKeyFile(*state_).empty();
}

void KeyLock::SetQELKeysPath(std::string_view dir) { state_->SetDir(dir); }

// Does not start a load, unlike decryption: without a key in memory it fails, so a credential
// cannot pass through unencrypted.
platform::Result<std::string> KeyLock::EncryptWithQELEncKeyStr(std::string_view credential) {
  if (state_->key.empty()) {
    return Fail(vxterr::New(vxterr::ErrInternalError, "Failed to encrypt the cred, nocred"));
  }
  auto blob = EncryptGCM(credential, state_->key);
  if (!blob) {
    Err err = vxterr::New(vxterr::ErrInternalError, "Failed to encrypt the cred", blob.error());
    qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt, err}.Debug(err);
    return Fail(err);
  }
  return blob;
}

platform::Result<std::string> KeyLock::DecryptWithQELEncKeyStr(std::string_view blob) {
  return DecryptLocked(*state_, blob);
}

Err KeyLock::SetCredInConf(std::string_view name, std::string_view credential,
                           const std::vector<std::pair<std::string_view, std::string_view>>& with) {
  return SetCredLocked(*state_, name, credential, with);
}

Err KeyLock::SetCredFileFromConf(std::string_view name) {
  KeyState& s = *state_;
  auto blob = qzk::GetConfigParam(name);
  // A store that cannot be read and a parameter without a value both count as nothing to copy: the
  // call succeeds and the file stays as it is.
  if (!blob || blob->empty()) return nullptr;
  auto old = platform::ReadFile(s.creds_file);
  const std::string content = old ? std::move(*old) : std::string();
  const std::optional<std::string> record = ReadCredsFileRecord(content, name);
  // A missing record is nullopt and equals no blob, so it is written below. An equal record ends
  // the call without touching the file.
  if (record == *blob) return nullptr;
  std::string line(name);
  line += '=';
  line += *blob;
  Err err = platform::WriteFileWhole(s.creds_file, UpdateCredsFile(content, name, line), 0);
  qlog::LogFields log{qlog::kModEncrypt, qlog::kOpCrypt, err};
  if (err) {
    log.Errorf("Failed to write the record of %s to the credentials file, err:%v", name, err);
    return err;
  }
  log.Infof("The credentials file's record of %s was %s: written again from the stored value", name,
            record ? "different" : "missing");
  return nullptr;
}

// The stored value goes through the same rules as any other blob, including the load on first use
// and the plain text fall-back.
platform::Result<std::string> KeyLock::GetEncryptedFromZK(std::string_view name) {
  auto value = qzk::GetConfigParam(name);
  if (!value) return Fail(value.error());
  return DecryptLocked(*state_, *value);
}

bool KeyLock::KeyInMemory() const { return !state_->key.empty(); }
// These references point into the shared state; copy the path before giving up the lock, since
// SetQELKeysPath on another thread can change it.
const std::string& KeyLock::KeyFilePath() const { return state_->key_file; }
const std::string& KeyLock::CredsFilePath() const { return state_->creds_file; }

// The free functions from here on lock for one call each. Steps that must see the same key state
// need a KeyLock held across all of them.
Err InitKeys(std::string_view dir) { return LockKeys().InitKeys(dir); }

platform::Result<std::string> WrapQELKey(std::string_view key) {
  return LockKeys().WrapQELKey(key);
}

platform::Result<std::string> UnwrapQELKey(std::string_view wrapped) {
  return LockKeys().UnwrapQELKey(wrapped);
}

platform::Result<std::string> WrapQELKeyWithPublicKey(std::string_view der) {
  return LockKeys().WrapQELKeyWithPublicKey(der);
}

Err InitQELKeys() { return LockKeys().InitQELKeys(); }

Err GenerateQELKey() { return LockKeys().GenerateQELKey(); }

Err ReWrapQELKey() { return LockKeys().ReWrapQELKey(); }

Err UpdateQELKey() { return LockKeys().UpdateQELKey(); }

bool HasQELEncKey() { return LockKeys().HasQELEncKey(); }

void SetQELKeysPath(std::string_view dir) { LockKeys().SetQELKeysPath(dir); }

platform::Result<std::string> EncryptWithQELEncKeyStr(std::string_view credential) {
  return LockKeys().EncryptWithQELEncKeyStr(credential);
}

Err SetCredInConf(std::string_view name, std::string_view credential) {
  return LockKeys().SetCredInConf(name, credential, {});
}

platform::Result<std::string> GetEncryptedFromZK(std::string_view name) {
  return LockKeys().GetEncryptedFromZK(name);
}

// Although const, this can start the key load and so change the process-wide state.
platform::Result<std::string> GenericCrypt::DecryptWithQELEncKeyStr(std::string_view blob) const {
  return LockKeys().DecryptWithQELEncKeyStr(blob);
}

void SetInQELConfig() { detail::in_qel_config.store(true); }
bool InQELConfig() { return detail::in_qel_config.load(); }

}  // namespace qcrypt
