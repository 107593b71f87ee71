// The ports of the tests' listeners and "closed" ports are claimed for every
// test of this machine, the Python test fronts' included: a port just let go
// of is refused to the next claim, from either side, for as long as the other
// side would refuse it.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "support/loopback.h"
#include "support/port_claims.h"

namespace {

// What the test fronts' claims (tests/front/ports.py) print for `expression`.
std::string front_ports(const std::string& expression) {
  const std::string command = std::string(VELO_PYTHON) + " -c 'import sys; sys.path.insert(0, sys.argv[1]); " +
                              "from front import ports; print(" + expression + ")' " VELO_SOURCE_DIR "/tests";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "(not started: " + command + ")";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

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

TEST(PortClaims, BothSidesKeepAClaimForTheSameTimeAndAMinuteOldOneStillHolds) {
  const std::string keep = front_ports("float(ports.KEEP)");
  EXPECT_EQ(keep, std::to_string(velotest::kPortKeepSeconds) + ".0") << "the test fronts' window (ports.KEEP)";
  // A claim made a minute ago: the test that made it may well still run, and its
  // clients still knock at the port.
  const std::uint16_t port = velotest::closed_port();
  const std::string path = velotest::port_claims_folder() + "/" + std::to_string(port);
  const std::time_t minute_ago = std::time(nullptr) - 60;
  const utimbuf times{minute_ago, minute_ago};
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
  EXPECT_FALSE(velotest::claim_port(port));
  EXPECT_EQ(front_ports("ports.claim(" + std::to_string(port) + ")"), "False");
  velotest::renew_port_claim(port);  // its full time again, from now
}

TEST(PortClaims, AClaimTakenOverFromAnExpiredOneHoldsAgainstTheNextAtOnce) {
  // A claim older than the window, made here on a port this test holds bound
  // (no other test can claim it meanwhile), is taken over by either side; the
  // claim so taken then holds on both sides at once, for its whole window.
  for (const bool by_the_fronts : {false, true}) {
    velotest::Listener listener;
    const std::string port = std::to_string(listener.port());
    const std::string path = velotest::port_claims_folder() + "/" + port;
    const std::time_t expired = std::time(nullptr) - velotest::kPortKeepSeconds - 60;
    const utimbuf times{expired, expired};
    ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
    if (by_the_fronts)
      ASSERT_EQ(front_ports("ports.claim(" + port + ")"), "True") << "the test fronts' take-over";
    else
      ASSERT_TRUE(velotest::claim_port(listener.port())) << "the take-over";
    EXPECT_FALSE(velotest::claim_port(listener.port())) << "taken over by the fronts: " << by_the_fronts;
    EXPECT_EQ(front_ports("ports.claim(" + port + ")"), "False") << "taken over by the fronts: " << by_the_fronts;
  }
}

}  // namespace
