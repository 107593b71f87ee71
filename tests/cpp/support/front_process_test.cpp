#include <gtest/gtest.h>

#include "support/front_process.h"
#include "support/loopback.h"

using velotest::FrontProcess;

TEST(FrontProcess, StartsAndAnswersCommands) {
  FrontProcess front;
  EXPECT_GT(front.port(), 0);
  std::string r = front.cmd("{\"cmd\":\"status\"}");
  EXPECT_TRUE(FrontProcess::ok(r)) << r;
  r = front.cmd("{\"cmd\":\"wait_connection\",\"timeout\":0.05}");
  EXPECT_FALSE(FrontProcess::ok(r)) << r;
}

// The front's stamps are on the tests' own clock: the acceptor thread's time
// of a connection lies between the connect and the reply, as does the time
// the front's close shut it.
TEST(FrontProcess, StampsAcceptAndCloseOnTheTestsClock) {
  FrontProcess front;
  VeloBase::TcpSocket client;
  ASSERT_TRUE(client.create());
  const double connecting = velotest::monotonic_s();
  ASSERT_TRUE(client.connect("127.0.0.1", static_cast<std::uint16_t>(front.port())));
  const std::string accepted = front.cmd("{\"cmd\":\"wait_connection\"}");
  ASSERT_TRUE(FrontProcess::ok(accepted)) << accepted;
  EXPECT_GE(FrontProcess::get_seconds(accepted, "accept_time"), connecting) << accepted;
  EXPECT_LE(FrontProcess::get_seconds(accepted, "accept_time"), velotest::monotonic_s()) << accepted;

  const double closing = velotest::monotonic_s();
  const std::string closed = front.cmd("{\"cmd\":\"close\",\"conn\":0}");
  ASSERT_TRUE(FrontProcess::ok(closed)) << closed;
  EXPECT_GE(FrontProcess::get_seconds(closed, "close_time"), closing) << closed;
  EXPECT_LE(FrontProcess::get_seconds(closed, "close_time"), velotest::monotonic_s()) << closed;
}
