/*
 * Checks the host-file lookups against a scratch host root: mount points from /etc/mtab, the
 * server name from the directory server's configuration, and the purely textual common-name split.
 * The fixture creates the configuration directory once and sends the log to a file under the same
 * root, so a test writes a host file, calls the lookup and reads back the result. Mount lookup
 * failures come back as error values, while server-name failures show only as an empty name and a
 * log line, which is why the log is captured.
 */
#include "shared/vfs/vfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shared/qlog/qlog.h"
#include "tests/fixtures/scratch_root.h"

namespace vfs {
namespace {

// The host files live under the program's scratch host root.
const std::string& Root() { return qeltest::kScratchRoot.dir; }

class HostFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::filesystem::create_directories(Root() + "/etc/opt/velmor/Quillhaven/conf");
    log_path_ = Root() + "/qlog.txt";
    // O_APPEND matters for the truncation between cases: the next write lands at offset 0, where a
    // plain descriptor would keep its old offset and leave a gap of zero bytes in front.
    log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_EQ(qlog::QlogInit(qlog::LogConfig{.Out = log_fd_, .Level = "debug"}), nullptr);
  }
  static void TearDownTestSuite() {
    // The logger is set up anew before the close, so it is not left with a descriptor number that
    // a later open could reuse.
    EXPECT_EQ(qlog::QlogInit(qlog::LogConfig{.Out = -1, .Level = "debug"}), nullptr);
    ::close(log_fd_);
  }
  void SetUp() override { ASSERT_EQ(::ftruncate(log_fd_, 0), 0); }

  static void WriteHostFile(const std::string& path, const std::string& text) {
    std::ofstream(Root() + path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string Log() {
    std::ifstream in(log_path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static inline std::string log_path_;
  static inline int log_fd_ = -1;
};

TEST_F(HostFilesTest, MountPathFromMountTable) {
  WriteHostFile("/etc/mtab",
                "/dev/sda1 / ext4 rw,relatime 0 0\n"
                "vol1 /media/vrk/VOL1 vrkvol rw 0 0\n"
                "VOL2 /media/three vrkvol\n"
                "VOL2 /media/vol2\\040x vrkvol rw 0 0\r\n"
                "vol3\t/mnt/v3\t\tvrkvol rw\n"
                "VOL4 /mnt/a ext4 rw 0 0\n"
                "VOL4 /mnt/b vrkvol rw\n"
                "VOL5 /mnt/first vrkvol rw\n"
                "vol5 /mnt/second vrkvol rw\n" +
                    std::string(70000, 'x') + "\nVOL6 /mnt/v6 vrkvol rw\n");
  struct Case {
    std::string volume, mount, error;
  };
  // Surrounding Unicode spaces and trailing slashes are dropped, the last path part is the name,
  // and case is ignored. VOL4's ext4 line does not count, and of the two VOL5 lines the first
  // wins.
  const Case cases[] = {
      {" /media/vrk/VOL1/ ", "/media/vrk/VOL1", ""},
      {"VOL1", "/media/vrk/VOL1", ""},
      {"\u00a0VOL1//\u2003", "/media/vrk/VOL1", ""},
      {"vol2", "/media/vol2\\040x", ""},  // three-field line passed over, escapes kept
      {"VOL3", "/mnt/v3", ""},
      {"VOL4", "/mnt/b", ""},
      {"VOL5", "/mnt/first", ""},
      {"VOL6", "", "\"VOL6\" is not a valid VRK volume"},  // behind a line too long
      {"/media/", "", "\"media\" is not a valid VRK volume"},
      {"", "", "\"\" is not a valid VRK volume"},
  };
  for (const Case& c : cases) {
    platform::Result<std::string> got = GetMountPathFromVolumeName(c.volume);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.volume << ": " << platform::ErrorText(got.error());
      EXPECT_EQ(*got, c.mount) << c.volume;
    } else {
      ASSERT_FALSE(got.has_value()) << c.volume;
      EXPECT_EQ(platform::ErrorText(got.error()), c.error) << c.volume;
    }
  }

  std::filesystem::remove(Root() + "/etc/mtab");
  platform::Result<std::string> missing = GetMountPathFromVolumeName("VOL1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(platform::ErrorText(missing.error()), "Failed to open /etc/mtab file with error open " +
                                                      Root() +
                                                      "/etc/mtab: no such file or directory");
}

TEST_F(HostFilesTest, ServerNameFromDirectoryServerConf) {
  const std::string conf = "/etc/opt/velmor/Quillhaven/conf/yxt.conf";
  struct Case {
    std::string text, name, logged;
  };
  // Made by insert: GCC 12 at -O2 takes the sum of so long a string and a literal for a write
  // past its end.
  std::string too_long = "\nserver-name=SRV1\n";
  too_long.insert(0, 70000, 'x');
  // A line without "=" is passed over and the first match wins. The key only has to appear within
  // the text before "=", the value ends at a second "=", and its spaces are kept while a carriage
  // return is not. A missing entry is no error.
  const Case cases[] = {
      {"a=b\nserver-name\nserver-name=SRV1\nserver-name=SRV2\n", "SRV1", ""},
      {"server-name =  SRV1 \n", "  SRV1 ", ""},
      {"nsslapd-server-name=a=b", "a", ""},
      {"server-name=SRV1\r\n", "SRV1", ""},
      {"# nothing here\n", "", ""},
      {too_long, "", "Failed to get server name, error = bufio.Scanner: token too long"},
  };
  for (const Case& c : cases) {
    // SetUp empties the log once per test, but each case needs it empty, or an earlier case's
    // error would be found again.
    ASSERT_EQ(::ftruncate(log_fd_, 0), 0);
    WriteHostFile(conf, c.text);
    EXPECT_EQ(GetServerName(), c.name) << c.text.substr(0, 40);
    if (c.logged.empty()) {
      EXPECT_EQ(Log().find("level=error"), std::string::npos) << Log();
    } else {
      EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    }
  }

  ASSERT_EQ(::ftruncate(log_fd_, 0), 0);
  std::filesystem::remove(Root() + conf);
  EXPECT_EQ(GetServerName(), "");
  EXPECT_NE(Log().find("Failed to get server name, error = open " + Root() + conf +
                       ": no such file or directory"),
            std::string::npos)
      << Log();
}

TEST(GetCnFromDnTest, FirstRelativeNameValue) {
  // The attribute name is not checked, so "o=acme" gives "acme". The split ignores escapes: "a\,b"
  // is cut at the comma and keeps its backslash.
  const std::pair<std::string, std::string> cases[] = {
      {"cn=POOL1_SERVER,o=acme", "POOL1_SERVER"},
      {"POOL1_SERVER,o=acme", ""},
      {"", ""},
      {"o=acme", "acme"},
      {"cn=a=b,o=acme", "a"},
      {" cn = x ,o=acme", " x "},
      {"cn=a\\,b,o=acme", "a\\"},
  };
  for (const auto& [dn, cn] : cases) EXPECT_EQ(GetCnFromDn(dn), cn) << dn;
}

}  // namespace
}  // namespace vfs
