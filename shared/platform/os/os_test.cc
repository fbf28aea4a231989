#include "shared/platform/os/os.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace platform {
namespace {

class OsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/os_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(OsTest, ErrorTexts) {
  EXPECT_EQ(OsErrorText("open", "/x", ENOENT), "open /x: no such file or directory");
  EXPECT_EQ(OsErrorText("open", "/x", EACCES), "open /x: permission denied");
  EXPECT_EQ(OsErrorText("read", "/x", EISDIR), "read /x: is a directory");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  EXPECT_EQ(ErrnoText(ENOTDIR), "not a directory");
}

TEST_F(OsTest, ReadAndWrite) {
  const std::string path = dir_ + "/f";
  ASSERT_EQ(WriteFile(path, std::string("a\0b", 3)), nullptr);
  ASSERT_EQ(WriteFile(path, "new"), nullptr);  // truncates
  auto data = ReadFile(path);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, "new");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);

  EXPECT_EQ(ErrorText(ReadFile(dir_ + "/none").error()),
            "open " + dir_ + "/none: no such file or directory");
  EXPECT_EQ(ErrorText(ReadFile(dir_).error()), "read " + dir_ + ": is a directory");
  EXPECT_EQ(ErrorText(WriteFile(dir_ + "/no/such", "x")),
            "open " + dir_ + "/no/such: no such file or directory");
}

TEST_F(OsTest, ReadSmallFileReadsOnlySmallRegularFiles) {
  ASSERT_EQ(WriteFile(dir_ + "/small", "12345"), nullptr);
  ASSERT_EQ(WriteFile(dir_ + "/big", std::string(6, 'x')), nullptr);
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(ReadSmallFile(dir_ + "/small", 5).value(), "12345");
  const struct {
    std::string name, path, want;
  } cases[] = {
      {"larger than the bound", dir_ + "/big", "read " + dir_ + "/big: file too large"},
      {"a device that never ends", "/dev/zero", "read /dev/zero: not a regular file"},
      {"a pipe nobody writes", dir_ + "/fifo", "read " + dir_ + "/fifo: not a regular file"},
      {"a directory", dir_, "read " + dir_ + ": is a directory"},
      {"missing", dir_ + "/none", "open " + dir_ + "/none: no such file or directory"},
      // The part before the NUL is a readable file.
      {"a NUL in the path", dir_ + std::string("/small\0x", 8),
       "open " + dir_ + std::string("/small\0x", 8) + ": invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadSmallFile(c.path, 5);
    ASSERT_FALSE(got);
    EXPECT_EQ(ErrorText(got.error()), c.want);
  }
}

// Files that a request names: regular files up to 1 MiB, read whole.
TEST_F(OsTest, ReadNamedFileBound) {
  ASSERT_EQ(WriteFile(dir_ + "/max", std::string(kMaxNamedFileBytes, 'x')), nullptr);
  ASSERT_EQ(WriteFile(dir_ + "/over", std::string(kMaxNamedFileBytes + 1, 'x')), nullptr);
  EXPECT_EQ(ReadNamedFile(dir_ + "/max").value().size(), kMaxNamedFileBytes);
  EXPECT_EQ(CheckNamedFile(dir_ + "/max"), nullptr);
  EXPECT_EQ(ErrorText(ReadNamedFile(dir_ + "/over").error()),
            "read " + dir_ + "/over: file too large");
  EXPECT_EQ(ErrorText(CheckNamedFile("/dev/zero")), "read /dev/zero: not a regular file");
}

// Only a missing file counts as not existing; a file used as a directory is another failure.
TEST_F(OsTest, Stat) {
  ASSERT_EQ(WriteFile(dir_ + "/f", "x"), nullptr);
  bool not_exist = true;
  EXPECT_EQ(Stat(dir_ + "/f", &not_exist), nullptr);
  EXPECT_FALSE(not_exist);
  EXPECT_EQ(ErrorText(Stat(dir_ + "/none", &not_exist)),
            "stat " + dir_ + "/none: no such file or directory");
  EXPECT_TRUE(not_exist);
  EXPECT_EQ(ErrorText(Stat(dir_ + "/f/x", &not_exist)), "stat " + dir_ + "/f/x: not a directory");
  EXPECT_FALSE(not_exist);
  // The part before the NUL exists; the path as given does not.
  const std::string nul = dir_ + std::string("/f\0/none", 8);
  EXPECT_EQ(ErrorText(Stat(nul, &not_exist)), "stat " + nul + ": invalid argument");
  EXPECT_FALSE(not_exist);
}

// A path holding NUL names no file: the shorter path up to the NUL, which exists here, is
// neither read nor written.
TEST_F(OsTest, PathsHoldingNulAreRefusedByEveryFileCall) {
  ASSERT_EQ(WriteFile(dir_ + "/f", "kept"), nullptr);
  const std::string nul = dir_ + std::string("/f\0.pem", 7);
  const std::string refused = "open " + nul + ": invalid argument";
  EXPECT_EQ(ErrorText(ReadFile(nul).error()), refused);
  EXPECT_EQ(ErrorText(ReadSmallFile(nul, 100).error()), refused);
  EXPECT_EQ(ErrorText(WriteFile(nul, "lost")), refused);
  EXPECT_EQ(ErrorText(WriteFileWhole(nul, "lost", 0600)), refused);
  EXPECT_EQ(ReadFile(dir_ + "/f").value(), "kept");
}

TEST_F(OsTest, WriteFileWholeModesAndReplacement) {
  const std::string path = dir_ + "/key.pem";
  auto mode_of = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  // A new file gets the given mode exactly, whatever the umask.
  ASSERT_EQ(WriteFileWhole(path, std::string(4096, 'x'), 0000), nullptr);
  EXPECT_EQ(mode_of(path), 0000u);
  // An existing file keeps its mode, and a shorter content leaves nothing of the old one.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(WriteFileWhole(path, "short", 0000), nullptr);
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_EQ(ReadFile(path).value(), "short");
  // No temporary file stays behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);

  EXPECT_EQ(ErrorText(WriteFileWhole(dir_ + "/no/such", "x", 0600)),
            "open " + dir_ + "/no/such: no such file or directory");
  EXPECT_EQ(ErrorText(WriteFileWhole(dir_, "x", 0600)), "open " + dir_ + ": is a directory");
}

}  // namespace
}  // namespace platform
