#include "shared/manage/manage.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tests/fixtures/log_capture.h"

namespace manage {
namespace {

// A host root whose storage-service folder exists but holds no command file. The exchanges
// with a live command file are proven against the file-system stand-in under tests/cmdfiles.
TEST(CommandFileTest, MissingCommandFileFailsAndIsNotCreated) {
  char dir[] = "/tmp/manage_test.XXXXXX";
  const std::string root = mkdtemp(dir);
  setenv("QEL_HOST_ROOT", root.c_str(), 1);
  std::filesystem::create_directories(root + "/_admin/Manage_VRK");
  qeltest::LogCapture capture;

  const std::string file = root + "/_admin/Manage_VRK/manage.cmd";
  const std::string expected = "open " + file + ": no such file or directory";
  platform::Result<std::string> vrk = DoVRKRequest("LISTVOL", "<pool/>");
  ASSERT_FALSE(vrk.has_value());
  EXPECT_EQ(platform::ErrorText(vrk.error()), expected);
  platform::Result<std::string> hlm = DoHLMRequest(file, "LISTVOL", "<clusterConfig/>");
  ASSERT_FALSE(hlm.has_value());
  EXPECT_EQ(platform::ErrorText(hlm.error()), expected);
  EXPECT_FALSE(std::filesystem::exists(file));

  const std::string log = capture.Text();
  EXPECT_NE(log.find("Sending request <vrkRequest><pool/></vrkRequest>"), std::string::npos) << log;
  EXPECT_NE(log.find("Open file " + file + " failed, error = " + expected), std::string::npos)
      << log;
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace manage
