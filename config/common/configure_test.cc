/*
 * Exercises the rewrite of the host configuration file on a real file, and the helpers that cut
 * the directory from a CA path and take a role name from an administrator DN. Each rewrite case
 * writes the file anew, runs the update and reads the result back. The tests of the file share one
 * path, so they must not run at the same time.
 */
#include "config/common/configure.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "shared/platform/os/host_paths.h"
#include "shared/platform/os/hostpath.h"
#include "shared/vxterr/codes.h"
#include "shared/vxterr/error.h"
#include "tests/fixtures/files.h"
#include "tests/fixtures/scratch_root.h"

namespace common {
namespace {

namespace fs = std::filesystem;

const std::string& HostFile() {
  // Resolved on the first call and then kept, so anything HostPath depends on must be in place
  // before that call.
  static const std::string path = platform::HostPath(platform::kQelConfigFile);
  return path;
}

void WriteHostFile(const std::string& text, mode_t mode) {
  fs::create_directories(fs::path(HostFile()).parent_path());
  // Starting from a new file keeps the mode and text of the previous case out of this one.
  fs::remove(HostFile());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // mode is set and the code under test reads it. The mode is set separately because the umask
  // would filter it at creation.
  std::ofstream(HostFile(), std::ios::binary) << text;
  ::chmod(HostFile().c_str(), mode);
}

std::string ReadHostFile() { return qeltest::ReadFile(HostFile()); }

TEST(HostFile, RewritesEveryLineHoldingTheKey) {
  struct Case {
    const char* name;
    std::string before;
    std::string key;
    std::string value;
    std::string after;
  };
  // The key matches anywhere in a line and the whole line is replaced: in the first case the
  // comment and MY_ZK_URI_2 both become "ZK_URI = h:1", and only A=1 survives.
  const Case cases[] = {
      {"a line, its comment and a longer name", "ZK_URI=old\n#ZK_URI note\nMY_ZK_URI_2=x\nA=1\n",
       "ZK_URI", "h:1", "ZK_URI = h:1\nZK_URI = h:1\nZK_URI = h:1\nA=1\n"},
      {"an absent key is not added", "A=1\nB=2\n", "SECURE_DB_CONNECTION", "yes", "A=1\nB=2\n"},
      {"no final line end stays without", "A=1\nDB_CLIENT_CERT_PATH=/x/", "DB_CLIENT_CERT_PATH",
       "/y/", "A=1\nDB_CLIENT_CERT_PATH = /y/"},
      {"the key is case-sensitive", "zk_uri=old\n", "ZK_URI", "h:1", "zk_uri=old\n"},
      {"an empty value", "ZK_URI=old\n", "ZK_URI", "", "ZK_URI = \n"},
      {"an empty file", "", "ZK_URI", "h:1", ""},
      {"blank lines are kept", "\n\nZK_URI=a\n\n", "ZK_URI", "b", "\n\nZK_URI = b\n\n"},
  };
  for (const Case& c : cases) {
    WriteHostFile(c.before, 0640);
    EXPECT_EQ(updateQelConfigFile(c.key, c.value), nullptr) << c.name;
    EXPECT_EQ(ReadHostFile(), c.after) << c.name;
    struct stat st {};
    ::stat(HostFile().c_str(), &st);
    // The mask drops the file type bits. A rewrite that left the file with default permissions
    // would fail here.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
  }
}

TEST(HostFile, MissingFileIsAnErrorAndStaysMissing) {
  fs::remove(HostFile());
  platform::Err err = updatezkuri("h:1");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "open " + HostFile() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(HostFile()));
}

TEST(HostFile, DirectoryPartOfTheClientCA) {
  // The cut falls after the last slash, so "a//b" keeps both slashes, and a path without a slash
  // gives an empty text, not ".".
  const std::pair<std::string, std::string> cases[] = {
      {"/etc/ssl/db/ca.pem", "/etc/ssl/db/"},
      {"ca.pem", ""},
      {"", ""},
      {"/ca.pem", "/"},
      {"a//b", "a//"},
      {"/etc/ssl/db/", "/etc/ssl/db/"},
  };
  for (const auto& [path, dir] : cases) EXPECT_EQ(DirectoryPart(path), dir) << path;
}

TEST(FirstAdministrator, NameFromTheFirstPartOfTheDN) {
  // The name lies between the first "=" and the next "=" or comma: "uid=a=b,o=org" gives "a".
  // Spaces and case are kept, and an empty name is accepted.
  const std::pair<std::string, std::string> names[] = {
      {"cn=admin,o=org", "admin"}, {"uid=a=b,o=org", "a"}, {"cn= spaced ,o=org", " spaced "},
      {"cn=,o=org", ""},           {"cn=solo", "solo"},    {"CN=Admin,o=org", "Admin"},
  };
  for (const auto& [dn, name] : names) {
    auto got = AdminRoleName(dn);
    ASSERT_TRUE(got.has_value()) << dn;
    EXPECT_EQ(*got, name) << dn;
  }
  // What counts is an "=" before the first comma, so ",cn=x" is refused although a later part has
  // one.
  for (const char* dn : {"admin,o=org", "", ",cn=x", "admin"}) {
    auto got = AdminRoleName(dn);
    ASSERT_FALSE(got.has_value()) << dn;
    const vxterr::CodedError* coded = vxterr::AsError(got.error());
    ASSERT_NE(coded, nullptr) << dn;
    EXPECT_EQ(coded->Code(), vxterr::ErrInvalidInput) << dn;
    EXPECT_EQ(got.error()->Error(), "ErrInvalidInput: Invalid administrator DN") << dn;
  }
}

}  // namespace
}  // namespace common
