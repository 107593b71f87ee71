// Front and name-server lists: registration, refusal of what cannot be used,
// rotation.
#include <gtest/gtest.h>

#include <string>

#include "orderapi/trader_addresses.h"

using namespace ZIVOZUVUVERU;

TEST(AddressList, RegistrationsAppendUsableTokensAndRefuseTheRest) {
  // A named string, because the table below keeps only a pointer to its characters.
  const std::string long_host = "tcp://127.000.000.001:6500/abcdef";  // 33 characters
  struct Case {
    const char* text;
    int added;
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:6500,tcp://127.0.0.1:6501", 2},
      {",,tcp://127.0.0.1:6500,,", 1},
      {"", 0},
      {",,", 0},
      {nullptr, 0},
      {"tcp://127.0.0.1:65534", 1},
      {"tcp://127.0.0.1:65535", 0},  // its query port would be 65536
      {"tcp://127.0.0.1:0", 0},
      {"tcp://127.0.0.1", 0},
      {"tcp://:6500", 0},
      {"tcp://127.0.0.1:99999999999", 0},
      {long_host.c_str(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    // A new list for each case, so that its count must equal what this one call added.
    AddressList fronts(AddressList::kMaxFrontPort);
    EXPECT_EQ(fronts.add(c.text), c.added);
    EXPECT_EQ(fronts.count(), c.added);
  }
  // The port limit belongs to the list: the text that a front list refuses above is accepted here.
  AddressList servers(AddressList::kMaxNameServerPort);
  EXPECT_EQ(servers.add("tcp://127.0.0.1:65535"), 1);
}

TEST(AddressList, LongTextIsReadOnlyUpTo1023CharactersAndEntriesStayBounded) {
  // 60 addresses of 21 characters: 46 lie wholly within the first 1023
  // characters; the one cut there ("tcp://127.0") has no port and is refused.
  std::string text;
  // With its comma an entry takes 22 characters, so 46 entries fill 1012 and the 11 left of 1023
  // are the cut address.
  for (int i = 0; i < 60; ++i) text += (i ? "," : "") + std::string("tcp://127.0.0.1:") + std::to_string(10000 + i);
  AddressList fronts(AddressList::kMaxFrontPort);
  const int added = fronts.add(text.c_str());
  EXPECT_EQ(added, 46);
  // Fewer than 32 characters, so an entry and its NUL fit in 32 bytes.
  for (int i = 0; i < fronts.count(); ++i) EXPECT_LT(std::string(fronts.entry(i)).size(), 32u);
  EXPECT_EQ(fronts.entry(fronts.count()), nullptr);
}

TEST(AddressList, RotationStartsWithTheFirstAndWrapsOverTheCurrentCount) {
  AddressList fronts(AddressList::kMaxFrontPort);
  Endpoint e;
  // An empty list gives no endpoint and must say so by returning false.
  EXPECT_FALSE(fronts.next(e));
  fronts.add("tcp://127.0.0.1:1001,tcp://127.0.0.2:1002");
  int ports[4] = {};
  for (int& p : ports) {
    ASSERT_TRUE(fronts.next(e));
    p = e.port;
  }
  EXPECT_EQ(ports[0], 1001);
  EXPECT_EQ(ports[1], 1002);
  EXPECT_EQ(ports[2], 1001);
  // The fourth draw gave the second entry. The next position is wrapped only when drawn, against a
  // count that is now three, so the new entry comes next and not the first again.
  fronts.add("tcp://127.0.0.3:1003");  // a registration after the start joins the rotation
  ASSERT_TRUE(fronts.next(e));
  EXPECT_EQ(e.port, 1003);
  EXPECT_STREQ(e.host, "127.0.0.3");
}

#include "platform/adapters.h"

TEST(Adapters, ListIsBoundedAndLeavesLoopbackOut) {
  VeloBase::plat::Adapter one[1];
  // With room for no adapter the call must return 0.
  EXPECT_EQ(VeloBase::plat::list_adapters(one, 0), 0);
  VeloBase::plat::Adapter all[16];
  const int n = VeloBase::plat::list_adapters(all, 16);
  ASSERT_GE(n, 0);
  ASSERT_LE(n, 16);
  // The top byte of the number is the first part of the address, 127 for loopback. On a machine
  // that lists no adapter the loop checks nothing.
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < all[i].address_count; ++k) EXPECT_NE(all[i].addresses[k] >> 24, 127u) << all[i].name;
}
