#pragma once

#include <optional>
#include <string>

namespace qjwt {

// The bytes of the first PEM block of content, whatever its label; text before it is skipped
// and nothing is decrypted (an encrypted block comes back as its raw bytes).
std::optional<std::string> FirstPemBlock(const std::string& content);

}  // namespace qjwt
