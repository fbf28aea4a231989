/*
 * Both lookups take the current connect hooks afresh on each call and use the function found
 * there; when that function is empty, they ask qcrypt instead.
 */
#include "microservices/common/db/sqldb/stored_creds.h"

#include "microservices/common/crypt/crypt.h"
#include "microservices/common/db/sqldb/hooks.h"

namespace sqldb::stored_creds {

bool InQELConfig() {
  Source source = CurrentConnectHooks().stored;
  return source.in_config ? source.in_config() : qcrypt::InQELConfig();
}

platform::Result<std::string> GetEncryptedFromZK(std::string_view name) {
  Source source = CurrentConnectHooks().stored;
  return source.get_encrypted ? source.get_encrypted(name) : qcrypt::GetEncryptedFromZK(name);
}

}  // namespace sqldb::stored_creds
