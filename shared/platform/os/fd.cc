#include "shared/platform/os/fd.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

void UniqueFd::Reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) {
    const int saved = errno;  // callers read errno of the failure that made them give fd up
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

int UniqueFd::Close() noexcept {
  if (fd_ < 0) return 0;
  const int r = ::close(Release());
  return r != 0 && errno == EINTR ? 0 : r;
}

}  // namespace platform
