#include "shared/qjwt/read_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qjwt::detail {

platform::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::string e = std::strerror(errno);
    if (!e.empty()) e[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(e[0])));
    return platform::Fail(platform::NewError("open " + path + ": " + e));
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qjwt::detail
