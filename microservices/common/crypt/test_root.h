#pragma once

// The scratch host root of the package's tests (test code only). The host root is read once,
// so it is set while the program starts, before anything runs. It is removed when the program
// ends normally, also after a run that only lists the tests.

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace qcrypt::testroot {

struct Root {
  Root() {
    char tmpl[] = "/tmp/crypt-test-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::setenv("QEL_HOST_ROOT", path.c_str(), 1);
  }
  ~Root() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

inline const Root kRootDir;
inline const std::string& kRoot = kRootDir.path;

}  // namespace qcrypt::testroot
