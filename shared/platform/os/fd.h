#pragma once

// Ownership of open file descriptors: a descriptor held by a UniqueFd is closed exactly once,
// when its owner goes out of scope or is given another one, so that no early return leaks one
// and none is closed twice.

namespace platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes fd, which may be -1 for none.
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it: the caller (or whoever it hands it to) owns it.
  [[nodiscard]] int Release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and takes fd.
  void Reset(int fd = -1) noexcept;
  // Closes the descriptor now and tells how that went, for writers whose last data may only fail
  // at the close: 0, or -1 with errno set (EINTR counts as closed, since Linux frees the
  // descriptor all the same). Holds none afterwards.
  int Close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace platform
