// The guard of a long piece of work: it gives up when the work stands still,
// not when the whole of it takes longer than the guard.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/wait.h"

namespace {

TEST(ProgressGuard, WaitsAsLongAsTheWorkMovesAndSaysWhereItStood) {
  constexpr int kGuardMs = 50;
  // A measure that moves at every look for four guards' time, then reaches the goal.
  const auto done = std::chrono::steady_clock::now() + std::chrono::milliseconds(4 * kGuardMs);
  long long steps = 0;
  auto moving = [&] { return std::chrono::steady_clock::now() > done ? 10 : ++steps % 10; };
  EXPECT_TRUE(velotest::wait_progress(moving, 10, "moving work", kGuardMs));

  const ::testing::AssertionResult stalled = velotest::wait_progress([] { return 3; }, 10, "the records", kGuardMs);
  ASSERT_FALSE(stalled);
  EXPECT_NE(std::string(stalled.message()).find("the records: nothing moved at 3 of 10"), std::string::npos)
      << stalled.message();
}

}  // namespace
