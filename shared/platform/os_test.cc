/*
 * Checks the wording of operating system errors, and the reading and writing of whole files
 * against a real file system. The fixture gives each test a fresh directory under /tmp, so tests
 * share no files.
 */
#include "shared/platform/os.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace platform {
namespace {

class OsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/os_test.XXXXXX";
    // mkdtemp replaces the X's in the array itself, so dir_ is set only after it has succeeded.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::remove((dir_ + "/f").c_str());
    std::remove((dir_ + "/locked").c_str());
    rmdir(dir_.c_str());
  }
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
  // The explicit length keeps the NUL byte inside the text.
  ASSERT_EQ(WriteFile(path, std::string("a\0b", 3)), nullptr);
  ASSERT_EQ(WriteFile(path, "new"), nullptr);  // truncates
  auto data = ReadFile(path);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, "new");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Leaving out the group and other write bits accepts 0664 as well as 0644.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);

  EXPECT_EQ(ErrorText(ReadFile(dir_ + "/none").error()),
            "open " + dir_ + "/none: no such file or directory");
  // A directory can be opened for reading, so here the failure comes from the read.
  EXPECT_EQ(ErrorText(ReadFile(dir_).error()), "read " + dir_ + ": is a directory");
  EXPECT_EQ(ErrorText(WriteFile(dir_ + "/no/such", "x")),
            "open " + dir_ + "/no/such: no such file or directory");
}

}  // namespace
}  // namespace platform
