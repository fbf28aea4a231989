#pragma once

// What the connection settings take from the key material: the configuration-service mark and
// the stored, encrypted database password.

#include <functional>
#include <string>
#include <string_view>

#include "shared/platform/text/error.h"

namespace sqldb::stored_creds {

// Whether the process has run a whole-configuration request.
bool InQELConfig();
// The parameter's value, decrypted with the product key.
platform::Result<std::string> GetEncryptedFromZK(std::string_view name);

// Stand-ins for both (hooks.h); an empty function is the real one.
struct Source {
  std::function<bool()> in_config;
  std::function<platform::Result<std::string>(std::string_view)> get_encrypted;
};

}  // namespace sqldb::stored_creds
