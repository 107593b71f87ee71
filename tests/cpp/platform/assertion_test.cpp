/*
 * A false VELO_ASSERT must end the death test's child process; a true one continues.
 */
#include <gtest/gtest.h>

#include "platform/assertion.h"

TEST(Assertion, FailureNamesExpressionFileAndLine) {
  int one = 1;
  EXPECT_DEATH(VELO_ASSERT(one == 2), "Assertion failed: one == 2, file .*assertion_test.cpp, line [0-9]+");
  VELO_ASSERT(one == 1);
}
