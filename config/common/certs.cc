#include "config/common/certs.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "config/common/process_state.h"
#include "microservices/common/crypt/crypt.h"
#include "shared/platform/os/hook.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/qlog/qlog.h"

namespace common {

detail::PassFlag& detail::ThePassFlag() {
  static PassFlag* f = new PassFlag;
  return *f;
}

namespace {

using detail::PassFlag;
using detail::ThePassFlag;
using platform::Err;

platform::Hook<CertKeyOps>& TheOps() {
  static auto* o = new platform::Hook<CertKeyOps>;
  return *o;
}

// The key operations in force: the test's where it gave one, the key material's otherwise.
CertKeyOps CurrentOps() {
  CertKeyOps ops = TheOps().Get();
  if (!ops.HasQELEncKey) ops.HasQELEncKey = [] { return qcrypt::HasQELEncKey(); };
  if (!ops.InitKeys) ops.InitKeys = [](std::string_view dir) { return qcrypt::InitKeys(dir); };
  if (!ops.InitQELKeys) ops.InitQELKeys = [] { return qcrypt::InitQELKeys(); };
  if (!ops.ReWrapQELKey) ops.ReWrapQELKey = [] { return qcrypt::ReWrapQELKey(); };
  return ops;
}

// One call of copyCerts: its key operations, the process's pass flag (its lock held), the
// key-ready flag and the result slot.
class Installer {
 public:
  Installer(CertKeyOps ops, bool& pass) : ops_(std::move(ops)), pass_(pass) {}

  void Copy(std::string_view src_in, std::string_view dst_fixed) {
    const std::string src(src_in);
    const std::string dst = platform::HostPath(dst_fixed);
    if (src.empty() || src == dst) return;
    auto data = platform::ReadNamedFile(src);
    if (!data) {
      qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt, data.error()}.Errorf(
          "failed to read input file: %s, err:%v", src, data.error());
      slot_ = data.error();
      return;
    }
    struct stat st {};
    if (::stat(dst.c_str(), &st) != 0) {
      const int e = errno;
      slot_ = e == ENOENT ? platform::WriteFileWhole(dst, *data, 0)
                          : platform::NewError(platform::OsErrorText("stat", dst, e));
      return;
    }
    auto installed = platform::ReadFile(dst);
    // The key material is asked only about a file that would really change.
    const bool changed =
        installed && !installed->empty() && *installed != *data && ops_.HasQELEncKey();
    if (!changed) {
      slot_ = installed ? platform::WriteFileWhole(dst, *data, 0) : installed.error();
      return;
    }
    if (pass_) {
      // Second pass: the key is re-wrapped once, before the first changed file is written.
      if (!key_ready_) slot_ = ReWrap();
      if (!slot_) slot_ = platform::WriteFileWhole(dst, *data, 0);
      key_ready_ = true;
      return;
    }
    // First pass: load the key and hold the changed file back.
    if (key_ready_) return;
    slot_ = Load();
    if (!slot_) key_ready_ = true;
    if (!key_ready_) {
      slot_ = Load();
      if (!slot_) {
        pass_ = true;
        key_ready_ = true;
        slot_ = platform::WriteFileWhole(dst, *data, 0);
      }
    }
    if (!key_ready_) {
      qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt, slot_}.Errorf(
          "incoming cert diff from old content: %s", src, slot_);
      slot_ = ReWrap();
    }
    key_ready_ = true;
  }

  // The installed key's mode after its step.
  void SecureKey() {
    const std::string key = platform::HostPath(platform::kServerKeyFile);
    if (::chmod(key.c_str(), 0600) != 0)
      slot_ = platform::NewError(platform::OsErrorText("chmod", key, errno));
  }

  // The end of the call: the pass flag turns over once a changed file met the stored key.
  Err Finish() {
    if (!slot_ && key_ready_) pass_ = !pass_;
    return slot_;
  }

  const Err& slot() const { return slot_; }

 private:
  Err Load() {
    if (Err err = ops_.InitKeys(platform::HostPath(platform::kKeyPairDir))) return err;
    return ops_.InitQELKeys();
  }
  Err ReWrap() {
    if (Err err = Load()) return err;
    return ops_.ReWrapQELKey();
  }

  CertKeyOps ops_;
  bool& pass_;
  bool key_ready_ = false;
  Err slot_;
};

}  // namespace

Err copyCerts(std::string_view ca_file, std::string_view cert_file, std::string_view key_file) {
  // The key-state lock before the flag's: the order every caller of both keeps.
  qcrypt::KeyLock keys = qcrypt::LockKeys();
  PassFlag& flag = ThePassFlag();
  std::lock_guard lock(flag.mu);
  Installer call(CurrentOps(), flag.set);
  call.Copy(ca_file, platform::kCAFile);
  if (!call.slot()) call.Copy(cert_file, platform::kServerCertFile);
  if (!call.slot()) {
    call.Copy(key_file, platform::kServerKeyFile);
    if (!call.slot()) call.SecureKey();
  }
  return call.Finish();
}

void SetCertKeyOps(CertKeyOps ops) { TheOps().Set(std::move(ops)); }

}  // namespace common
