#include "shared/qjwt/client/client.h"

namespace qjwtclient {

rest::Adapter ValidateAuthenticationToken(qjwt::KeyStore) {
  return [](rest::Handler inner) { return inner; };
}

rest::Adapter ValidateRefreshToken(qjwt::KeyStore) {
  return [](rest::Handler inner) { return inner; };
}

platform::Result<qjwt::Claims> ValidateToken(qjwt::KeyStore, rest::ResponseWriter&,
                                             rest::Request&) {
  return qjwt::Claims{};
}

bool ValidateAuthorization(std::string_view, const qjwt::Claims&) { return true; }

platform::Err InitPublicKey(const std::string&) { return nullptr; }

}  // namespace qjwtclient
