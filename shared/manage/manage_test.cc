#include "shared/manage/manage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shared/qlog/qlog.h"

namespace manage {
namespace {

// A host root whose storage-service folder exists but holds no command file. The exchanges
// with a live command file are proven against the file-system stand-in under tests/cmdfiles.
TEST(CommandFileTest, MissingCommandFileFailsAndIsNotCreated) {
  char dir[] = "/tmp/manage_test.XXXXXX";
  const std::string root = mkdtemp(dir);
  setenv("QEL_HOST_ROOT", root.c_str(), 1);
  std::filesystem::create_directories(root + "/_admin/Manage_VRK");
  const std::string log_path = root + "/qlog.txt";
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  qlog::QlogInit(qlog::LogConfig{.Out = log_fd, .Level = "debug"});

  const std::string file = root + "/_admin/Manage_VRK/manage.cmd";
  const std::string expected = "open " + file + ": no such file or directory";
  platform::Result<std::string> vrk = DoVRKRequest("LISTVOL", "<pool/>");
  ASSERT_FALSE(vrk.has_value());
  EXPECT_EQ(platform::ErrorText(vrk.error()), expected);
  platform::Result<std::string> hlm = DoHLMRequest(file, "LISTVOL", "<clusterConfig/>");
  ASSERT_FALSE(hlm.has_value());
  EXPECT_EQ(platform::ErrorText(hlm.error()), expected);
  EXPECT_FALSE(std::filesystem::exists(file));

  qlog::QlogInit(qlog::LogConfig{.Out = -1, .Level = "debug"});
  ::close(log_fd);
  std::ifstream in(log_path, std::ios::binary);
  const std::string log(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(log.find("Sending request <vrkRequest><pool/></vrkRequest>"), std::string::npos) << log;
  EXPECT_NE(log.find("Open file " + file + " failed, error = " + expected), std::string::npos)
      << log;
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace manage
