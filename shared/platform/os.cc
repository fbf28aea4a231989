/*
 * Turns errno values into error texts, and reads or writes whole files through raw descriptors.
 * Calls interrupted by a signal before doing anything are repeated, and failures name the
 * operation, the path and the reason. WriteFile truncates the file on opening it, so a later
 * failure can leave it empty or partly written.
 */
#include "shared/platform/os.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::string ErrnoText(int errnum) {
  char buf[256];
  std::string text = strerror_r(errnum, buf, sizeof buf);  // GNU form: returns the text
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string OsErrorText(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text.push_back(' ');
  text.append(path);
  text.append(": ");
  text.append(ErrnoText(errnum));
  return text;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(NewError(OsErrorText("open", path, errno)));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(NewError(OsErrorText("read", path, e)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Err WriteFile(const std::string& path, std::string_view data, mode_t perm) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return NewError(OsErrorText("open", path, errno));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return NewError(OsErrorText("write", path, e));
    }
    // A write may take only part of the data: if 4 of 10 bytes go out, the next call offers the 6
    // from offset 4.
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close. EINTR counts as closed, since Linux has
  // already released the descriptor.
  if (::close(fd) != 0 && errno != EINTR) return NewError(OsErrorText("close", path, errno));
  return nullptr;
}

}  // namespace platform
