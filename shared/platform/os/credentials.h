#pragma once

#include <string>

#include "shared/platform/text/error.h"

namespace platform {

// A credential kept in a settings file of its own, as lines "user=" and "password=": each line
// trimmed of white space, blank lines and lines starting with "#" skipped, a later line of the
// same name replacing an earlier one. Missing lines leave their fields empty.
struct CredentialFile {
  std::string user;
  std::string password;
};

// Reads the file; fails only when it cannot be read ("open <path>: ..."). The file's
// bytes are wiped from memory once parsed, and the password never enters an error text.
Result<CredentialFile> ReadCredentialFile(const std::string& path);

}  // namespace platform
