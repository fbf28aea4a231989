/*
 * Reads a whole file into a string and trims Unicode white space from text. ReadFile turns a
 * failed open or read into an error naming the operation, the path and the system's reason.
 */
#include "shared/tlscipher/file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/platform/utf8.h"

namespace tlscipher::detail {
namespace {

// Lowers the first letter only when a lower-case one follows: "Permission denied" becomes
// "permission denied", while a text opening with two capitals stays as it is.
std::string OsErrorText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

platform::Err PathError(std::string_view op, const std::string& path, int err) {
  return platform::NewError(std::string(op) + " " + path + ": " + OsErrorText(err));
}

// Takes decoded code points, not bytes: 0x85 and 0xa0 also occur as continuation bytes inside
// other characters.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

}  // namespace

platform::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::Fail(PathError("open", path, errno));
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return platform::Fail(PathError("read", path, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t size = 0;
    if (!IsSpace(platform::Utf8Decode(s, &size))) break;
    s.remove_prefix(size);
  }
  while (!s.empty()) {
    // Step back to the start of the last rune (at most three continuation bytes).
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) {
      --start;
    }
    size_t size = 0;
    const char32_t r = platform::Utf8Decode(s.substr(start), &size);
    // The decoded rune must end exactly at the end of the text, otherwise trimming stops. For
    // U+3000 (e3 80 80) start moves back two bytes, size is 3, and all three go.
    if (start + size != s.size() || !IsSpace(r)) break;
    s.remove_suffix(size);
  }
  return s;
}

}  // namespace tlscipher::detail
