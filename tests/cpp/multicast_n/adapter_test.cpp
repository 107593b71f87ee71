// Choice of the local adapter for a join, over injected adapter lists: the
// fake addresses are not this host's, so those joins fail after the choice.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mc_support.h"

using namespace mctest;

namespace {

// One scenario for a single socket: each entry of `chosen` is the adapter expected from one more
// join, and an empty entry means that no adapter was picked.
struct ChoiceCase {
  const char* name;
  std::vector<MulticastAdapter> adapters;
  const char* interface_address;
  std::vector<std::string> chosen;  // by successive joins
};

}  // namespace

TEST(MulticastAdapters, EachJoinChoosesTheNamedAdapterOrTheNextInAddressTextOrder) {
  const MulticastAdapter a{"192.168.1.9", "255.255.255.0"}, b{"10.0.0.5", "255.0.0.0"}, c{"9.0.0.1", "255.0.0.0"};
  const MulticastAdapter lo{"127.0.0.1", "255.0.0.0", true};
  const ChoiceCase cases[] = {
      {"two adapters, none named: the second first, then around", {a, b}, "", {"192.168.1.9", "10.0.0.5", "192.168.1.9"}},
      {"null interface as empty", {a, b}, nullptr, {"192.168.1.9", "10.0.0.5"}},
      {"byte-wise order of the texts, not numeric", {a, b, c}, "", {"192.168.1.9", "9.0.0.1", "10.0.0.5", "192.168.1.9"}},
      {"named exactly: always it", {a, b}, "10.0.0.5", {"10.0.0.5", "10.0.0.5", "10.0.0.5"}},
      {"a leading blank matches nothing", {a, b}, " 10.0.0.5", {"192.168.1.9", "10.0.0.5"}},
      {"unknown address: rotation", {a, b}, "10.0.0.6", {"192.168.1.9", "10.0.0.5"}},
      {"one adapter: always it", {b}, "", {"10.0.0.5", "10.0.0.5"}},
      {"loopback only when named", {a, lo}, "127.0.0.1", {"127.0.0.1", "127.0.0.1"}},
      {"loopback never chosen automatically", {a, b, lo}, "", {"192.168.1.9", "10.0.0.5", "192.168.1.9"}},
      {"no adapter to choose", {lo}, "", {"", ""}},
  };
  const std::string group = group_text(20);
  const std::uint16_t port = free_udp_port();
  for (const ChoiceCase& k : cases) {
    SCOPED_TRACE(k.name);
    testing::internal::CaptureStderr();
    // The socket lives through the whole case because its place in the rotation must survive each
    // close and create; a new socket per join would restart at the second adapter.
    UMulticastSocket socket(k.adapters);
    testing::internal::GetCapturedStderr();
    for (const std::string& expected : k.chosen) {
      ASSERT_TRUE(socket.create());
      const bool joined = socket.join(group.c_str(), static_cast<short>(port), "", k.interface_address);
      EXPECT_EQ(socket.chosen_adapter(), expected);
      EXPECT_EQ(joined, expected == "127.0.0.1") << "only the loopback adapter is this host's";
      socket.close();
    }
  }
}

TEST(MulticastAdapters, NoAutomaticAdapterIsReportedAndJoinsFailWithoutStoppingTheProcess) {
  testing::internal::CaptureStderr();
  UMulticastSocket socket(std::vector<MulticastAdapter>{});
  // The whole text is compared, with its line number, path and newline, so changing the message in
  // any way fails here.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "RuntimeError:GetAdaptersInfo Failed in line 24 of file ../../source/multicast_n/umulticastsocket\n");
  ASSERT_TRUE(socket.create());
  EXPECT_FALSE(socket.join(group_text(21).c_str(), 5000, "", ""));
}

TEST(MulticastAdapters, JoinRefusesTextsThatAreNotDottedAddresses) {
  const std::vector<MulticastAdapter> lo{{"127.0.0.1", "255.0.0.0", true}};
  const std::string group = group_text(22);
  struct {
    const char* group;
    const char* source;
  } cases[] = {{"127.0.0.2", ""}, {"239.1", ""}, {"239.255.1.1 ", ""}, {"", ""}, {group.c_str(), "127.1"},
               {group.c_str(), "host"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.group) + " / " + k.source);
    UMulticastSocket socket(lo);
    ASSERT_TRUE(socket.create());
    EXPECT_FALSE(socket.join(k.group, 5000, k.source, "127.0.0.1"));
  }
}

TEST(MulticastAdapters, TheSystemListHasOnlyEthernetAdaptersForTheAutomaticChoice) {
  const auto adapters = system_multicast_adapters();
  for (const MulticastAdapter& a : adapters) {
    std::uint32_t parsed = plat::parse_ipv4(a.address.c_str());
    EXPECT_NE(parsed, plat::kNoneAddress) << a.address;
    EXPECT_EQ((parsed >> 24) == 127, a.named_only) << a.address << ": loopback addresses are named only";
  }
}
