#include "shared/qjwt/keystore.h"

namespace qjwt {

platform::Err InitializeByKeyPair(KeyStore, const std::string&, const std::string&) {
  return nullptr;
}

platform::Result<std::shared_ptr<const KeyStoreManager>> Instance(KeyStore) {
  return platform::Fail(platform::NewError("keystore not initialized"));
}

IssuedToken NewToken(KeyStore, const Claims&, std::chrono::nanoseconds) {
  IssuedToken out;
  out.err = platform::NewError("keystore not initialized");
  return out;
}

ValidatedToken ValidateToken(KeyStore, std::string_view) {
  ValidatedToken out;
  out.err = platform::NewError("keystore not initialized");
  return out;
}

platform::Result<PublicKey> readPublicFromKeyFiles(KeyStore, const std::string&) {
  return platform::Fail(platform::NewError("not loaded"));
}

platform::Result<PrivateKey> readPrivateFromKeyFiles(KeyStore, const std::string&) {
  return platform::Fail(platform::NewError("not loaded"));
}

void ResetForTest() {}

}  // namespace qjwt
