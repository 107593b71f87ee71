// The transport between two network namespaces joined by a veth pair, which
// the test makes and removes: the receiver's namespace has one Ethernet
// adapter besides loopback, so the automatic choice must find it. Skipped,
// with the reason printed, where the machine refuses namespaces.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "mc_support.h"

using namespace mctest;

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two namespaces, a veth pair between them, addresses 10.213.N.1 (receiver)
// and 10.213.N.2 (sender); removed on destruction.
struct NamespacePair {
  std::string a, b, subnet, why_not;
  bool made = false, tool_missing = false;
  NamespacePair() {
    const std::string id = std::to_string(::getpid());
    a = "velomc" + id + "a";
    b = "velomc" + id + "b";
    subnet = "10.213." + std::to_string(::getpid() % 250 + 1);
    if (run("command -v ip >/dev/null 2>&1") != 0) {
      why_not = "the ip command is not installed (iproute2: scripts/setup.sh installs it)";
      tool_missing = true;
      return;
    }
    if (run("ip netns add " + a + " 2>/dev/null") != 0) {
      why_not = "this machine refuses to make a network namespace (ip netns add failed)";
      return;
    }
    made = true;
    const std::string va = "vm" + id + "a", vb = "vm" + id + "b";
    const std::string script = "set -e; ip netns add " + b + "; ip link add " + va + " netns " + a +
                               " type veth peer name " + vb + " netns " + b + "; ip -n " + a + " addr add " +
                               subnet + ".1/24 dev " + va + "; ip -n " + b + " addr add " + subnet + ".2/24 dev " +
                               vb + "; ip -n " + a + " link set " + va + " up; ip -n " + b + " link set " + vb +
                               " up; ip -n " + a + " link set lo up; ip -n " + b + " link set lo up";
    if (run("sh -c '" + script + "' 2>/dev/null") != 0) why_not = "this machine refuses a veth pair between namespaces";
  }
  ~NamespacePair() {
    if (made) run("ip netns del " + a + " 2>/dev/null; ip netns del " + b + " 2>/dev/null");
  }
};

}  // namespace

TEST(MulticastNamespaces, ReceiverJoinsOnItsOnlyEthernetAdapterAndFiltersBySender) {
  NamespacePair pair;
  // A package the test command installs is never a reason to skip; a
  // machine that refuses namespaces is.
  if (pair.tool_missing) FAIL() << pair.why_not;
  if (!pair.why_not.empty()) {
    std::printf("skipped: %s\n", pair.why_not.c_str());
    GTEST_SKIP() << pair.why_not;
  }
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/exe";
  const std::string common = "VELO_MC_GROUP=" + group_text(30) + " VELO_MC_PORT=47010 VELO_MC_SUBNET=" + pair.subnet +
                             " ";
  const std::string role = " --gtest_also_run_disabled_tests --gtest_filter=MulticastNamespaceRole.DISABLED_";
  // The sender sends until the receiver has ended, however late either starts.
  const std::string command = common + "ip netns exec " + pair.b + " " + self + role + "Send >/dev/null 2>&1 & " +
                              "sender=$!; " + common + "ip netns exec " + pair.a + " " + self + role +
                              "Receive; rc=$?; kill $sender 2>/dev/null; wait; exit $rc";
  EXPECT_EQ(run("sh -c '" + command + "'"), 0);
}

// The two roles, run only inside the namespaces by the test above.
TEST(MulticastNamespaceRole, DISABLED_Receive) {
  RunningReactor reactor;
  reactor.start();
  Recorder recorder;
  const std::string source = std::string(env("VELO_MC_SUBNET")) + ".2";
  {
    UMulticastRecvHandler handler(&reactor, &recorder, 6000000);
    handler.Init(env("VELO_MC_GROUP"), std::atoi(env("VELO_MC_PORT")), source.c_str(), "", "", 4096);
    handler.Start();
    ASSERT_TRUE(eventually([&] { return recorder.recv_count() >= 3; }));
    EXPECT_EQ(handler.channel().multicast_socket().chosen_adapter(), std::string(env("VELO_MC_SUBNET")) + ".1");
    EXPECT_EQ(recorder.connected(), 1);
    for (const std::string& d : recorder.received()) EXPECT_EQ(d, "from the other namespace");
  }
}

TEST(MulticastNamespaceRole, DISABLED_Send) {
  RunningReactor reactor;
  reactor.start();
  const std::string local = std::string(env("VELO_MC_SUBNET")) + ".2";
  UMulticastSendHandler sender(&reactor, nullptr, 1000000);
  sender.Init(env("VELO_MC_GROUP"), std::atoi(env("VELO_MC_PORT")), local.c_str());
  sender.Start();
  // Until the test above stops it once the receiver has ended; past the
  // receiver's own guard at the latest.
  const auto give_up = std::chrono::steady_clock::now() + 2 * std::chrono::milliseconds(velotest::hang_guard_ms());
  while (std::chrono::steady_clock::now() < give_up) {
    sender.Send("from the other namespace", 24);
    plat::sleep_us(50000);  // paces the sends while the receiver joins and listens
  }
}
