#include "config/common/keys_db.h"

#include <mutex>

#include "microservices/common/crypt/crypt.h"
#include "shared/platform/hostpath.h"
#include "shared/platform/os.h"
#include "shared/qlog/qlog.h"
#include "shared/qzk/qzk.h"
#include "shared/vxterr/error.h"

namespace common {
namespace {

using platform::Err;

qlog::LogFields Log(std::string_view module, std::string_view op, Err err = nullptr) {
  return qlog::LogFields{std::string(module), std::string(op), std::move(err)};
}

constexpr char kMissingInput[] = "One or more input parameters are missing";

Err MissingInput() {
  Log(qlog::kModQelConfig, qlog::kOpExecute).Errorf(kMissingInput);
  return vxterr::New(vxterr::ErrInputError, kMissingInput, platform::NewError(kMissingInput));
}

}  // namespace

Err CreateChainCerts() {
  // The look-up and the creation run as one step: two requests that both found no key would
  // otherwise write their private and public halves interleaved.
  static std::mutex mu;
  std::lock_guard lock(mu);
  const std::string dir = platform::HostPath(kKeyPairDir);
  if (platform::Stat(dir + std::string(qcrypt::kPrivateKeyFile))) {
    return qcrypt::GenerateAndWriteKeyPair(dir);
  }
  return nullptr;
}

Err UpdateDBConnParam(const DbUpdateConnParam& req) {
  if (req.DbConnParam.empty()) return MissingInput();
  if (Err err = qzk::SetConfigParam("dbconnparam", req.DbConnParam)) {
    Log(qlog::kModQelConfig, qlog::kOpExecute, err)
        .Errorf("Error setting DB Connection param in zookeeper");
    return err;
  }
  return nullptr;
}

}  // namespace common
