#include "config/common/certs.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "config/common/process_state.h"
#include "microservices/common/crypt/crypt.h"
#include "shared/platform/net/keypair.h"
#include "shared/platform/os/hook.h"
#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/platform/os/os.h"
#include "shared/platform/text/format.h"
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
      slot_ = e == ENOENT ? Put(dst_fixed, dst, std::move(*data))
                          : platform::NewError(platform::OsErrorText("stat", dst, e));
      return;
    }
    auto installed = platform::ReadFile(dst);
    // The key material is asked only about a file that would really change.
    const bool changed =
        installed && !installed->empty() && *installed != *data && ops_.HasQELEncKey();
    if (!changed) {
      slot_ = installed ? Put(dst_fixed, dst, std::move(*data)) : installed.error();
      return;
    }
    if (pass_) {
      // Second pass: the key is re-wrapped once, before the first changed file is written.
      if (!key_ready_) slot_ = ReWrap();
      if (!slot_) slot_ = Put(dst_fixed, dst, std::move(*data));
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
        slot_ = Put(dst_fixed, dst, std::move(*data));
      }
    }
    if (!key_ready_) {
      qlog::LogFields{qlog::kModEncrypt, qlog::kOpCrypt, slot_}.Errorf(
          "incoming cert diff from old content: %s", src, slot_);
      slot_ = ReWrap();
    }
    key_ready_ = true;
  }

  // Installs the server certificate and key that this call put aside, together.
  void InstallPair() { slot_ = InstallServerPair(pair_); }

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
  // The CA file is written at once; the server certificate and key are put aside, so that
  // the two replace the installed pair together at the end of the call.
  Err Put(std::string_view dst_fixed, const std::string& dst, std::string data) {
    if (dst_fixed == platform::kCAFile) return platform::WriteFileWhole(dst, data, 0);
    (dst_fixed == platform::kServerCertFile ? pair_.cert : pair_.key) = std::move(data);
    return nullptr;
  }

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
  ServerPair pair_;
};

}  // namespace

namespace {

// The new file written beside an installed one until it replaces it.
std::string StagedPath(const std::string& installed) {
  const std::size_t slash = installed.rfind('/');
  return installed.substr(0, slash + 1) + "." + installed.substr(slash + 1) + ".new";
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

struct PairFiles {
  std::string cert = platform::HostPath(platform::kServerCertFile);
  std::string key = platform::HostPath(platform::kServerKeyFile);
  std::string record = platform::HostPath(platform::kServerPairRecord);
};

// The file of the pair as it will be once installed: the new one where there is one.
std::string Effective(const std::string& installed) {
  const std::string staged = StagedPath(installed);
  return platform::Stat(staged) ? installed : staged;
}

// Renames the new files named by the record over the installed ones, then removes the record.
Err Finish(const PairFiles& f, const std::vector<std::string>& installed) {
  for (const std::string& path : installed) {
    const std::string staged = StagedPath(path);
    if (platform::Stat(staged)) continue;  // renamed before a cut
    if (Err err = platform::RenameSynced(staged, path)) return err;
  }
  return platform::RemoveSynced(f.record);
}

// The SHA-256 fingerprint of the first certificate of the file, for the log: which pair is in
// force.
std::string Fingerprint(const std::string& cert_path) {
  auto pem = platform::ReadFile(cert_path);
  if (!pem) return "unreadable";
  auto certs = platform::ReadPemCertificates(*pem);
  if (certs.empty()) return "none";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(certs[0].der.data(), certs[0].der.size(), digest, &len, EVP_sha256(), nullptr) !=
      1) {
    return "none";
  }
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += platform::Sprintf(i == 0 ? "%02X" : ":%02X", digest[i]);
  }
  return out;
}

}  // namespace

Err InstallServerPair(const ServerPair& pair) {
  const PairFiles f;
  std::vector<std::string> installed;
  for (const auto& [data, path, mode] :
       {std::tuple{&pair.cert, &f.cert, 0}, std::tuple{&pair.key, &f.key, 0600}}) {
    if (data->empty()) continue;
    if (auto old = platform::ReadFile(*path); old && *old == *data) continue;
    const std::string staged = StagedPath(*path);
    if (Err err = platform::WriteFileBeside(staged, *path, *data, mode)) return err;
    if (mode != 0 && ::chmod(staged.c_str(), mode) != 0) {
      return platform::NewError(platform::OsErrorText("chmod", staged, errno));
    }
    installed.push_back(*path);
  }
  if (installed.empty()) return nullptr;
  if (Err err = platform::LoadX509KeyPair(Effective(f.cert), Effective(f.key))) {
    for (const std::string& path : installed) {
      platform::IgnoreError(platform::RemoveSynced(StagedPath(path)),
                            "a new file left behind is removed at the next start");
    }
    return err;
  }
  std::string record;
  for (const std::string& path : installed) record += BaseName(path) + "\n";
  if (Err err = platform::WriteFileWhole(f.record, record, 0600)) return err;
  return Finish(f, installed);
}

void FinishServerPairInstall() {
  const PairFiles f;
  std::string which = "the pair installed";
  if (auto record = platform::ReadFile(f.record)) {
    std::vector<std::string> installed;
    for (const std::string& path : {f.cert, f.key}) {
      if (record->find(BaseName(path) + "\n") != std::string::npos) installed.push_back(path);
    }
    // The record is written only once both new files are whole and match, so they do unless
    // something else changed them; then the installed pair stays.
    Err err = platform::LoadX509KeyPair(Effective(f.cert), Effective(f.key));
    if (!err) err = Finish(f, installed);
    if (err) {
      qlog::LogFields{qlog::kModDrest, qlog::kOpInit, err}.Errorf(
          "Failed to finish the installation of the server certificate and key: %v", err);
      platform::IgnoreError(platform::RemoveSynced(f.record), "logged above");
    } else {
      which = "the new pair of an installation that was cut short, installed now";
    }
  }
  for (const std::string& path : {f.cert, f.key}) {
    if (platform::Stat(StagedPath(path))) continue;
    platform::IgnoreError(platform::RemoveSynced(StagedPath(path)),
                          "the installed pair is in force either way");
    which = "the pair installed before an installation that was cut short, which is undone";
  }
  qlog::LogFields{qlog::kModDrest, qlog::kOpInit}.Infof(
      "The server certificate and key: %s (certificate sha256 %s)", which, Fingerprint(f.cert));
}

std::vector<std::string> ServerPairFiles() {
  const PairFiles f;
  return {StagedPath(f.cert), StagedPath(f.key), f.record};
}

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
    if (!call.slot()) call.InstallPair();
    if (!call.slot()) call.SecureKey();
  }
  return call.Finish();
}

void SetCertKeyOps(CertKeyOps ops) { TheOps().Set(std::move(ops)); }

}  // namespace common
