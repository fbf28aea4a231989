#include "config/options.h"

#include <gtest/gtest.h>

namespace config {
namespace {

TEST(OptionsTest, Placeholder) { EXPECT_EQ(ParseOptions({}, "p").options.port, "8105"); }

}  // namespace
}  // namespace config
