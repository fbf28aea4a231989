#pragma once

// The database fields that the dependency-check, whole-configuration and database-credential
// request bodies share, under the same JSON keys in the same order. Each record derives from it
// and names these fields through DbFields::Fields at their place among its own, so the fields
// read as members of the record itself (req.DbUri) and the bodies on the wire are unchanged.

#include <string>

#include "shared/platform/json/json.h"

namespace common {

struct DbFields {
  std::string DbUser;
  std::string DbPass;
  std::string DbUri;
  std::string DbSecure;
  std::string DbClientCA;
  std::string DbClientCert;
  std::string DbClientKey;

  template <class V>
  void Fields(V& v) {
    v("db_user", DbUser);
    v("db_pass", DbPass, platform::kJsonSecret);
    v("db_uri", DbUri);
    v("db_secure", DbSecure);
    v("db_client_ca", DbClientCA);
    v("db_client_cert", DbClientCert);
    v("db_client_key", DbClientKey);
  }
};

}  // namespace common
