#include <gtest/gtest.h>

#include "support/front_process.h"

using velotest::FrontProcess;

TEST(FrontProcess, StartsAndAnswersCommands) {
  FrontProcess front;
  EXPECT_GT(front.port(), 0);
  std::string r = front.cmd("{\"cmd\":\"status\"}");
  EXPECT_TRUE(FrontProcess::ok(r)) << r;
  r = front.cmd("{\"cmd\":\"wait_connection\",\"timeout\":0.05}");
  EXPECT_FALSE(FrontProcess::ok(r)) << r;
}
