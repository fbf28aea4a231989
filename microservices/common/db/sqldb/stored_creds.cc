#include "microservices/common/db/sqldb/stored_creds.h"

#include <mutex>

namespace sqldb::stored_creds {
namespace {
std::mutex mu;
Source source;
}  // namespace

void SetSourceForTest(Source s) {
  std::lock_guard lock(mu);
  source = std::move(s);
}

bool InQELConfig() {
  {
    std::lock_guard lock(mu);
    if (source.in_config) return source.in_config();
  }
  return false;  // TODO(sqldb): qcrypt::InQELConfig() once the key package is merged
}

platform::Result<std::string> GetEncryptedFromZK(std::string_view name) {
  {
    std::lock_guard lock(mu);
    if (source.get_encrypted) return source.get_encrypted(name);
  }
  return platform::Fail(platform::NewError("stored credentials cannot be decrypted yet"));
}

}  // namespace sqldb::stored_creds
