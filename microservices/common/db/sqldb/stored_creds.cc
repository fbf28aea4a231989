#include "microservices/common/db/sqldb/stored_creds.h"

#include <mutex>

#include "microservices/common/crypt/crypt.h"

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
  return qcrypt::InQELConfig();
}

platform::Result<std::string> GetEncryptedFromZK(std::string_view name) {
  {
    std::lock_guard lock(mu);
    if (source.get_encrypted) return source.get_encrypted(name);
  }
  return qcrypt::GetEncryptedFromZK(name);
}

}  // namespace sqldb::stored_creds
