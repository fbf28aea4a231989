#include "shared/platform/os/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

#include "shared/platform/os/scope_guard.h"

namespace platform {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A pipe's two ends; the write end is given to the owner under test.
struct PipeEnds {
  int r = -1, w = -1;
  PipeEnds() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    r = fds[0];
    w = fds[1];
  }
  ~PipeEnds() {
    ::close(r);
    if (IsOpen(w)) ::close(w);
  }
};

// Each descriptor is closed exactly once, by its last owner: a move leaves the source owning
// nothing, Reset closes what was held, Release hands the descriptor back open. A descriptor
// number reused by the kernel after a double close would be closed under another owner's feet.
TEST(UniqueFd, ClosesEachDescriptorOnceByItsLastOwner) {
  {
    PipeEnds p;
    {
      UniqueFd a(p.w);
      UniqueFd b(std::move(a));
      EXPECT_FALSE(a);
      EXPECT_EQ(b.get(), p.w);
      UniqueFd c;
      c = std::move(b);
      EXPECT_FALSE(b);
      EXPECT_TRUE(IsOpen(p.w));
    }
    EXPECT_FALSE(IsOpen(p.w));
  }
  {
    PipeEnds p;
    UniqueFd a(p.w);
    a.Reset();
    EXPECT_FALSE(IsOpen(p.w));
    EXPECT_FALSE(a);
  }
  {
    PipeEnds p;
    UniqueFd a(p.w);
    const int fd = a.Release();
    a.Reset();
    EXPECT_EQ(fd, p.w);
    EXPECT_TRUE(IsOpen(p.w));
  }
  {
    PipeEnds p;
    UniqueFd a(p.w);
    EXPECT_EQ(a.Close(), 0);
    EXPECT_FALSE(IsOpen(p.w));
    EXPECT_EQ(a.Close(), 0);  // holds none any more: nothing closed twice
  }
  // A failed close is reported with its errno.
  UniqueFd bad(1 << 20);
  EXPECT_EQ(bad.Close(), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(ScopeGuard, RunsOnceAtTheEndOfItsScopeUnlessDismissed) {
  int runs = 0;
  {
    ScopeGuard guard([&] { ++runs; });
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
  {
    ScopeGuard guard([&] { ++runs; });
    guard.Dismiss();
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace platform
