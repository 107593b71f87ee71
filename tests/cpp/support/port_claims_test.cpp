// The ports of the tests' listeners and "closed" ports are claimed for every
// test of this machine, the Python test fronts' included: a port just let go
// of is refused to the next claim, from either side, for as long as the other
// side would refuse it, and both sides read each other's claims alike.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "support/front_process.h"
#include "support/loopback.h"
#include "support/port_claims.h"

namespace {

// What the test fronts' claims (tests/front/ports.py) print for `expression`,
// in a program that this test starts itself (its parent).
std::string front_ports(const std::string& expression) {
  const std::string program =
      "import sys; sys.path.insert(0, sys.argv[1]); from front import ports; print(" + expression + ")";
  std::string python = VELO_PYTHON, flag = "-c", code = program, tests = VELO_SOURCE_DIR "/tests";
  char* argv[] = {python.data(), flag.data(), code.data(), tests.data(), nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "(no pipe)";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  const int started = ::posix_spawn(&pid, VELO_PYTHON, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string printed;
  char buffer[256];
  for (ssize_t got; started == 0 && (got = ::read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, got);
  ::close(out[0]);
  if (started != 0) return "(not started: " + program + ")";
  ::waitpid(pid, nullptr, 0);
  while (!printed.empty() && printed.back() == '\n') printed.pop_back();
  return printed;
}

// A claims folder of the test's own (TMPDIR, which the Python side and the
// test front's process read too), for claims of any content on any port.
class OwnClaimsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr) saved_ = tmp;
    had_ = tmp != nullptr;
    std::string base = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/port-claims-XXXXXX";
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    folder_ = base;
    ::setenv("TMPDIR", folder_.c_str(), 1);
    ::mkdir(velotest::port_claims_folder().c_str(), 0777);
  }
  void TearDown() override {
    if (had_)
      ::setenv("TMPDIR", saved_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    std::system(("rm -rf '" + folder_ + "'").c_str());
  }
  static void write_claim(std::uint16_t port, const std::string& content) {
    std::ofstream(velotest::port_claim_path(port), std::ios::trunc) << content;
  }
  std::string folder_, saved_;
  bool had_ = false;
};

TEST(PortClaims, APortLetGoOfIsRefusedHereAndToTheTestFronts) {
  const std::uint16_t port = velotest::closed_port();
  EXPECT_FALSE(velotest::claim_port(port));
  velotest::Listener listener;
  EXPECT_NE(listener.port(), port);
  // The test fronts' own claim (tests/front/ports.py) sees both.
  for (std::uint16_t claimed : {port, listener.port()})
    EXPECT_EQ(front_ports("ports.claim(" + std::to_string(claimed) + ")"), "False") << claimed;
}

TEST(PortClaims, BothSidesKeepAClaimForTheSameTimeAndAMinuteOldOneStillHolds) {
  const std::string keep = front_ports("float(ports.KEEP)");
  EXPECT_EQ(keep, std::to_string(velotest::kPortKeepSeconds) + ".0") << "the test fronts' window (ports.KEEP)";
  // A claim made a minute ago: the test that made it may well still run, and its
  // clients still knock at the port.
  const std::uint16_t port = velotest::closed_port();
  const std::string path = velotest::port_claim_path(port);
  const std::time_t minute_ago = std::time(nullptr) - 60;
  const utimbuf times{minute_ago, minute_ago};
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
  EXPECT_FALSE(velotest::claim_port(port));
  EXPECT_EQ(front_ports("ports.claim(" + std::to_string(port) + ")"), "False");
  velotest::renew_port_claim(port);  // its full time again, from now
}

TEST(PortClaims, AClaimTakenOverFromAnExpiredOneHoldsAgainstTheNextAtOnce) {
  // A claim older than the window, made here on a port this test holds bound
  // (no other test can claim it meanwhile), is taken over by either side (the
  // fronts' for this process, as run.py's front claims); the claim so taken
  // then holds on both sides at once, for its whole window.
  for (const bool by_the_fronts : {false, true}) {
    velotest::Listener listener;
    const std::string port = std::to_string(listener.port());
    const std::string path = velotest::port_claim_path(listener.port());
    const std::time_t expired = std::time(nullptr) - velotest::kPortKeepSeconds - 60;
    const utimbuf times{expired, expired};
    ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
    if (by_the_fronts)
      ASSERT_EQ(front_ports("ports.serve_parent() or ports.claim(" + port + ")"), "True") << "the fronts' take-over";
    else
      ASSERT_TRUE(velotest::claim_port(listener.port())) << "the take-over";
    EXPECT_FALSE(velotest::claim_port(listener.port())) << "taken over by the fronts: " << by_the_fronts;
    EXPECT_EQ(front_ports("ports.claim(" + port + ")"), "False") << "taken over by the fronts: " << by_the_fronts;
  }
}

TEST_F(OwnClaimsFolder, BothSidesJudgeEachClaimByTheProcessesItNames) {
  // A process that has ended: a child, killed and reaped.
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  const std::string child_start = velotest::process_start(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_FALSE(child_start.empty());
  const std::string space = velotest::own_process_namespace(), own = std::to_string(::getpid());
  const std::string self = own + "/" + velotest::process_start(::getpid()), gone = std::to_string(child) + "/" + child_start;
  const struct {
    const char* what;
    std::string content;
    bool holds;
  } cases[] = {
      {"this process", space + " " + self + "\n", true},
      {"a process that has ended", space + " " + gone + "\n", false},
      {"this process's id with another start (an id used again)", space + " " + own + "/1\n", false},
      {"an ended process and a live one (a front's parent)", space + " " + gone + " " + self + "\n", true},
      {"no process (a claim of an older test command)", "", true},
      {"another process namespace", "pid:[1] " + gone + "\n", true},
      {"a word that names no process", space + " " + gone + " " + own + "\n", true},
  };
  std::uint16_t port = 40000;
  for (const auto& c : cases) {
    write_claim(++port, c.content);
    EXPECT_EQ(velotest::port_claim_holds(port), c.holds) << c.what;
    EXPECT_EQ(front_ports("ports.holds(" + std::to_string(port) + ")"), c.holds ? "True" : "False") << c.what;
  }
  // Whatever it names, a claim older than the window holds no more.
  write_claim(++port, space + " " + self + "\n");
  const std::time_t expired = std::time(nullptr) - velotest::kPortKeepSeconds - 1;
  const utimbuf times{expired, expired};
  ASSERT_EQ(::utime(velotest::port_claim_path(port).c_str(), &times), 0);
  EXPECT_FALSE(velotest::port_claim_holds(port));
  EXPECT_EQ(front_ports("ports.holds(" + std::to_string(port) + ")"), "False");
}

TEST_F(OwnClaimsFolder, AClaimHoldsWhileAProcessWhoseClientsMayKnockLives) {
  // Made by this process: held on both sides.
  ASSERT_TRUE(velotest::claim_port(41001));
  EXPECT_EQ(front_ports("ports.holds(41001)"), "True");
  // Made by a test front's program that has ended: taken at once.
  ASSERT_EQ(front_ports("ports.claim(41002)"), "True");
  EXPECT_TRUE(velotest::claim_port(41002));
  // The front of run.py serves this test, whose clients knock at its port
  // after the front's process has ended.
  int port = 0;
  {
    velotest::FrontProcess front;
    port = front.port();
  }
  EXPECT_FALSE(velotest::claim_port(static_cast<std::uint16_t>(port)));
  EXPECT_EQ(front_ports("ports.claim(" + std::to_string(port) + ")"), "False");
}

TEST_F(OwnClaimsFolder, AListenerTakesAPortOfTheWholeRangeWhenTheSystemOffersOnlyClaimedOnes) {
  // Every port of the local range claimed by this process but the even ones
  // that end in 00: the system offers a socket bound to port 0 odd ones.
  const std::string claim = velotest::port_claims_folder() + "/.claim";
  std::ofstream(claim) << velotest::own_process_namespace() << ' ' << ::getpid() << '/'
                       << velotest::process_start(::getpid()) << '\n';
  for (std::uint16_t port : velotest::local_port_range()) {
    if (port % 100 == 0) continue;
    ASSERT_EQ(::link(claim.c_str(), velotest::port_claim_path(port).c_str()), 0);
  }
  velotest::Listener listener;
  EXPECT_EQ(listener.port() % 100, 0) << listener.port();
  EXPECT_TRUE(velotest::port_claim_holds(listener.port()));
}

}  // namespace
