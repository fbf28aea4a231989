// A test program for the summary's own test (tests/summary/test_summary.py): one case fails
// among passing ones, and the cases after it print more than the summary's tail holds. It is
// no test of the product and is not run by CTest itself.
#include <gtest/gtest.h>

#include <cstdio>

namespace {

TEST(Sample, PassesFirst) { EXPECT_EQ(1 + 1, 2); }

TEST(Sample, FailsOnce) {
  const int answer = 41;
  EXPECT_EQ(answer, 42) << "the answer is off by one";
}

class SampleAfter : public ::testing::TestWithParam<int> {};

TEST_P(SampleAfter, PassesAndPrints) {
  std::printf("case %d prints a line\n", GetParam());
  EXPECT_GE(GetParam(), 0);
}

INSTANTIATE_TEST_SUITE_P(Many, SampleAfter, ::testing::Range(0, 12));

}  // namespace
