/*
 * Tests the unit-name rules and the request checks in front of systemctl. The first test feeds a
 * table of names to IsUnitName. The second puts a systemctl of the fixture kit in place, sends
 * refused requests and then accepted ones, and compares the calls the kit recorded.
 */
#include "config/common/services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/vxterr/error.h"
#include "tests/fixtures/standin.h"

namespace common {
namespace {

TEST(UnitName, Rules) {
  struct Row {
    std::string name;
    bool ok;
  };
  // The row with a NUL gives its length, 10, for "x", the NUL and the 8 characters of ".service".
  // Without it the string would end at "x" and fail for its missing suffix instead of for the NUL.
  const std::vector<Row> rows = {
      {"pyx-qel-auth.service", true},
      {"pyx-qel-server.target", true},
      {"getty@tty1.service", true},
      {"dev-disk-by\\x2duuid.device", false},  // no backslash escapes
      {"var-lib_x:y.mount", true},
      {"A1.socket", true},
      {"x.timer", true},
      {"-.slice", false},  // the root slice would read as an option
      {"", false},
      {".service", false},
      {"pyx-qel-auth", false},
      {"pyx-qel-auth.services", false},
      {"pyx-qel-auth.SERVICE", false},
      {"-h.service", false},
      {"--now.service", false},
      {"a b.service", false},
      {"../x.service", false},
      {"x/y.service", false},
      {"x;reboot.service", false},
      {"x.service\n", false},
      {std::string("x\0.service", 10), false},
      {"x.service\r", false},
      {"ü.service", false},
  };
  for (const Row& row : rows) EXPECT_EQ(IsUnitName(row.name), row.ok) << row.name;
}

// A refused unit or action is "ErrInvalidInput" and runs nothing.
TEST(ServiceManager, RefusalsRunNothing) {
  standin::Kit kit;
  kit.Install("systemctl");
  // op selects the function under test; for "status" the action is not used.
  struct Row {
    std::string op;
    std::string service;
    std::string action;
  };
  // Each row is wrong in one argument only, so a refusal can be traced to that rule. "restart"
  // with "enable", and the reverse, show that the two action lists stay separate. The lengths 8
  // and 10 keep the trailing NUL in the string.
  const std::vector<Row> rows = {
      {"restart", "-x.service", "restart"},
      {"restart", "x.service", "enable"},
      {"restart", "x.service", "--no-block"},
      {"restart", "x.service", ""},
      {"restart", "x.service", "restart\n"},
      {"restart", "x.service", std::string("restart\0", 8)},
      {"restart", "x", "restart"},
      {"enable", "x.service", "restart"},
      {"enable", "x.service", "mask"},
      {"enable", "x.service", "-enable"},
      {"enable", "", "enable"},
      {"status", "-x.service", ""},
      {"status", std::string("x.service\0", 10), ""},
      {"status", "x", ""},
  };
  for (const Row& row : rows) {
    platform::Err err;
    if (row.op == "restart") {
      err = RestartService(row.service, row.action);
    } else if (row.op == "enable") {
      err = EnableDisableService(row.service, row.action);
    } else {
      err = CheckServiceStatus(row.service);
    }
    const vxterr::Error* coded = vxterr::AsError(err);
    // Stops the test on a null result, because the next line dereferences it.
    ASSERT_NE(coded, nullptr) << row.op << " " << row.service << " " << row.action;
    EXPECT_EQ(coded->Code(), vxterr::ErrInvalidInput);
  }
  // Has to stand before the accepted requests below, which do record calls.
  EXPECT_TRUE(kit.Calls().empty());

  // Every action of each list is let through, after "--".
  for (const char* action : {"restart", "start", "stop", "reload", "try-restart"})
    EXPECT_EQ(RestartService("x.service", action), nullptr);
  for (const char* action : {"enable", "disable"})
    EXPECT_EQ(EnableDisableService("x.service", action), nullptr);
  // The recorded arguments leave out the program name and follow call order, so this also pins the
  // place of "--" between action and unit.
  EXPECT_EQ(kit.Args("systemctl"),
            (std::vector<std::vector<std::string>>{{"restart", "--", "x.service"},
                                                   {"start", "--", "x.service"},
                                                   {"stop", "--", "x.service"},
                                                   {"reload", "--", "x.service"},
                                                   {"try-restart", "--", "x.service"},
                                                   {"enable", "--", "x.service"},
                                                   {"disable", "--", "x.service"}}));
}

}  // namespace
}  // namespace common
