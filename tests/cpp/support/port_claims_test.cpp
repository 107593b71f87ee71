// The ports of the tests' listeners and "closed" ports are claimed for every
// test of this machine, the Python test fronts' included: a port just let go
// of is refused to the next claim, from either side.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/loopback.h"
#include "support/port_claims.h"

namespace {

TEST(PortClaims, APortLetGoOfIsRefusedHereAndToTheTestFronts) {
  const std::uint16_t port = velotest::closed_port();
  EXPECT_FALSE(velotest::claim_port(port));
  velotest::Listener listener;
  EXPECT_NE(listener.port(), port);
  // The test fronts' own claim (tests/front/ports.py) sees both: exit 3 is "refused".
  for (std::uint16_t claimed : {port, listener.port()}) {
    const std::string command = std::string(VELO_PYTHON) + " -c 'import sys; sys.path.insert(0, sys.argv[1]); " +
                                "from front import ports; sys.exit(0 if ports.claim(int(sys.argv[2])) else 3)' " +
                                VELO_SOURCE_DIR "/tests " + std::to_string(claimed);
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << command;
    EXPECT_EQ(WEXITSTATUS(status), 3) << command;
  }
}

}  // namespace
