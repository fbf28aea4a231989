#pragma once

// The scratch host root of the package's tests (test code only). The host root is read once,
// so it is set while the program starts, before anything runs; it is removed at the end.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace qcrypt::testroot {

inline const std::string kRoot = [] {
  char tmpl[] = "/tmp/crypt-test-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("QEL_HOST_ROOT", dir.c_str(), 1);
  return dir;
}();

class RemoveRoot : public ::testing::Environment {
 public:
  void TearDown() override { std::filesystem::remove_all(kRoot); }
};
inline ::testing::Environment* const kRemoveRoot =
    ::testing::AddGlobalTestEnvironment(new RemoveRoot);

}  // namespace qcrypt::testroot
