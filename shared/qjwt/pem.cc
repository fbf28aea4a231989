#include "shared/qjwt/pem.h"

#include "shared/platform/net/ossl.h"

namespace qjwt {

std::optional<std::string> FirstPemBlock(const std::string& content) {
  platform::BioPtr bio = platform::MemBio(content);
  auto block = platform::ReadPemBlock(bio.get());
  if (!block) return std::nullopt;
  return std::move(block->bytes);
}

}  // namespace qjwt
