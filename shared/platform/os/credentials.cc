/*
 * Reads the whole file, walks it line by line through views into that one buffer, and copies out
 * the values before the buffer is wiped.
 */
#include "shared/platform/os/credentials.h"

#include <openssl/crypto.h>

#include "shared/platform/os/os.h"
#include "shared/platform/text/strings.h"

namespace platform {

Result<CredentialFile> ReadCredentialFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  CredentialFile out;
  size_t start = 0;
  // With "a\n" (size 2) the last pass starts at 2 and sees an empty line; start then becomes 3 and
  // the loop ends.
  while (start <= text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line = TrimSpace(std::string_view(*text).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("user=")) {
      out.user = std::string(TrimSpace(line.substr(5)));
    } else if (line.starts_with("password=")) {
      out.password = std::string(TrimSpace(line.substr(9)));
    }
  }
  OPENSSL_cleanse(text->data(), text->size());
  return out;
}

}  // namespace platform
