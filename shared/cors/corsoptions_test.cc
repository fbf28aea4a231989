#include "shared/cors/corsoptions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace cors {
namespace {

TEST(OriginHostnameTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://LocalHost:4200", "LocalHost"},
      {"https://[::1]:1", "::1"},
      {"https://[::1]", "::1"},
      {"http://u:p@h.example/x?y#z", "h.example"},
      {"null", ""},
      {"localhost", ""},
      {"localhost:4200", ""},
      {"mailto:x@y", ""},
      {"//h.example:80", "h.example"},
      {"https://h:", "h"},
  };
  for (const auto& [origin, host] : cases) {
    auto got = OriginHostname(origin);
    ASSERT_TRUE(got) << origin;
    EXPECT_EQ(*got, host) << origin;
  }
  for (const char* bad :
       {"https://a b", "https://h:x", "https://[::1", "https://h/%zz", ":x", "https://h\x01"}) {
    EXPECT_FALSE(OriginHostname(bad)) << bad;
  }
}

TEST(OriginTestForTest, NamesAreComparedAsWritten) {
  OriginTest test = OriginTestFor({"MyHost", "other.example", "127.0.0.1", "fd00::1"});
  EXPECT_TRUE(test("https://OTHER.example:1"));
  EXPECT_TRUE(test("http://127.0.0.1"));
  EXPECT_TRUE(test("https://[FD00::1]:8"));
  EXPECT_FALSE(test("https://myhost"));
  EXPECT_FALSE(test("https://MyHost"));
  EXPECT_FALSE(test(""));
  EXPECT_FALSE(test("other.example"));
}

class CertNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("cors_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  std::filesystem::path dir_;
};

TEST_F(CertNamesTest, NamesInOrderDnsThenIpsThenCommonName) {
  std::string cmd = "cd " + dir_.string() +
                    " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem "
                    "-days 1 -subj /CN=cn.example -addext "
                    "subjectAltName=IP:::ffff:10.0.0.1,DNS:B.example,IP:fe80::1,DNS:a.example"
                    " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto names = getCertDNSNames((dir_ / "c.pem").string());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"B.example", "a.example", "10.0.0.1", "fe80::1",
                                              "cn.example"}));
}

TEST_F(CertNamesTest, Failures) {
  EXPECT_EQ(platform::ErrorText(getCertDNSNames((dir_ / "none.pem").string()).error()),
            "open " + (dir_ / "none.pem").string() + ": no such file or directory");
  std::string key_first =
      Write("k.pem", "text\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(platform::ErrorText(getCertDNSNames(key_first).error()),
            "failed to decode PEM certificate");
  std::string bad =
      Write("b.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_FALSE(getCertDNSNames(bad));
}

}  // namespace
}  // namespace cors
