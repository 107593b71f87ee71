// The API object in market-data sub mode '2' over real multicast sockets on the loopback
// interface: local answers, the subscription filter, delivery through the merge, silence and
// group isolation. The reactors run on a clock the test moves forward.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../multicast_n/mc_support.h"
#include "l1_support.h"
#include "level1api/VeloZephXMdApi.h"

using namespace mctest;
using namespace l1test;

namespace {

class McSpi : public RecordingSpi {
 public:
  void OnRspUserLogin(CVeloZephRspUserLoginField* rsp, CVeloZephRspInfoField* info, int id) override {
    add("login " + std::to_string(info->ErrorID) + " " + std::to_string(id) + " " + rsp->LogInAccount + " " +
        rsp->LogInAccountType + " " + rsp->DepartmentID + " " + info->ErrorMsg);
  }
  bool has(const std::string& line) {
    for (const auto& l : snapshot())
      if (l == line) return true;
    return false;
  }
  int count(const std::string& prefix) {
    int n = 0;
    for (const auto& l : snapshot()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

// id (little-endian), then a market-data record, then `extra` bytes; cut to `length` when given.
std::string datagram(std::uint16_t id, char exchange, const char* code, double last_price, int length = -1) {
  wire::ZephMarketDataField record{};
  record.ExchangeID = exchange;
  std::strncpy(record.SecurityID, code, sizeof(record.SecurityID) - 1);
  record.LastPrice = last_price;
  std::string out{static_cast<char>(id & 0xff), static_cast<char>(id >> 8)};
  out.append(reinterpret_cast<const char*>(&record), sizeof(record));
  out.push_back('x');  // bytes after the record are not looked at
  if (length >= 0) out.resize(static_cast<std::size_t>(length));
  return out;
}

struct McApi {
  CVeloZephXMdApi* api;
  McSpi spi;
  std::string group = group_text(11);
  std::uint16_t port = free_udp_port();
  RawSender sender{0};
  McApi() {
    api = CVeloZephXMdApi::CreateZephXMdApi('2');
    api->RegisterSpi(&spi);
    const std::string address = "udp://" + group + ":" + std::to_string(port);
    api->RegisterMulticast(address.c_str(), "127.0.0.1", "");
    api->Init();
  }
  ~McApi() { api->Release(); }
  // Moves the clock tick by tick and sends heartbeats until the join has seen one.
  ::testing::AssertionResult connect(int connections) {
    return wait_until([&] {
      move_clock_us(1000000);
      plat::sleep_us(20000);  // a few ticks of the reactor on the moved clock
      sender.send(group, port, "~^");
      return eventually([&] { return spi.count("connected") == connections; }, 100);
    }, "OnFrontConnected number " + std::to_string(connections));
  }
  int send(const std::string& bytes) { return sender.send(group, port, bytes); }
};

CVeloZephReqUserLoginField login_record() {
  CVeloZephReqUserLoginField login{};
  std::strcpy(login.LogInAccount, "acct01");
  login.LogInAccountType = '1';
  std::strcpy(login.DepartmentID, "dep7");
  std::strcpy(login.Password, "secret");
  return login;
}

}  // namespace

using Lev1Multicast = MulticastTest;

TEST_F(Lev1Multicast, LoginIsLocalOnceDataFlowsAndOnlySubscribedWholeRecordsArrive) {
  McApi m;
  CVeloZephReqUserLoginField login = login_record();
  EXPECT_EQ(m.api->ReqUserLogin(&login, 5), -1) << "no datagram seen yet";
  ASSERT_TRUE(m.connect(1));
  ASSERT_EQ(m.api->ReqUserLogin(&login, 5), 0);
  ASSERT_TRUE(eventually([&] { return m.spi.count("login") == 1; }));
  EXPECT_TRUE(m.spi.has("login 0 5 acct01 1 dep7 QXL:\xD5\xFD\xC8\xB7"));

  char code[] = "600000";
  char* codes[] = {code};
  ASSERT_EQ(m.api->SubscribeMarketData(codes, 1, '1'), 0);
  ASSERT_EQ(m.api->SubscribeMarketData(codes, 1, '1'), 0);  // the same key once
  ASSERT_EQ(m.api->SubscribeSPMarketData(nullptr, 0, '\0'), 0);  // all of '1', '2', '4'
  ASSERT_TRUE(eventually([&] { return m.spi.count("sub ") == 2; }));
  EXPECT_TRUE(m.spi.has(std::string("sub ") + '\0' + "  0")) << "an all-zero security in the answer";

  // Dropped: another code, one byte short of the record, 1 byte, an unknown id, SP data of
  // exchange '3' (not among the all-exchanges keys), PH data of a code subscribed only as
  // market data.
  const std::string dropped[] = {
      datagram(0x3004, '1', "600001", 1.0),     datagram(0x3004, '1', "600000", 2.0, 465),
      std::string(1, '\x04'),                   datagram(0x6004, '1', "600000", 3.0),
      datagram(0x8004, '3', "000001", 4.0),     datagram(0x3009, '1', "600000", 5.0),
  };
  for (const auto& d : dropped) ASSERT_GT(m.send(d), 0);
  ASSERT_GT(m.send(datagram(0x3004, '1', "600000", 10.5, 466)), 0);
  ASSERT_GT(m.send(datagram(0x8004, '2', "000001", 7.25)), 0);
  ASSERT_TRUE(eventually([&] { return m.spi.has("spmd 2_000001"); }));
  EXPECT_EQ(m.spi.count("md "), 1);
  EXPECT_TRUE(m.spi.has("md 1_600000"));
  EXPECT_EQ(m.spi.count("spmd "), 1);
  EXPECT_EQ(m.spi.count("ph "), 0);
  EXPECT_DOUBLE_EQ(m.spi.last_md.LastPrice, 7.25);

  // Unsubscribed, and a logout forgets the rest.
  ASSERT_EQ(m.api->UnSubscribeMarketData(codes, 1, '1'), 0);
  CVeloZephUserLogoutField logout{};
  std::strcpy(logout.UserID, "u1");
  ASSERT_EQ(m.api->ReqUserLogout(&logout, 6), 0);
  ASSERT_TRUE(eventually([&] { return m.spi.has("logout 0 6 u1"); }));
  ASSERT_GT(m.send(datagram(0x3004, '1', "600000", 11.0)), 0);
  ASSERT_GT(m.send(datagram(0x8004, '2', "000002", 12.0)), 0);
  plat::sleep_us(100000);  // time for a record that must not come
  EXPECT_EQ(m.spi.count("md "), 1);
  EXPECT_EQ(m.spi.count("spmd "), 1);
}

TEST_F(Lev1Multicast, SilenceDisconnectsForgetsSubscriptionsAndTheNextDataConnectsAgain) {
  McApi m;
  ASSERT_TRUE(m.connect(1));
  CVeloZephReqUserLoginField login = login_record();
  ASSERT_EQ(m.api->ReqUserLogin(&login, 1), 0);
  ASSERT_TRUE(eventually([&] { return m.spi.count("login") == 1; }));
  char empty[] = "";
  char* codes[] = {empty};
  ASSERT_EQ(m.api->SubscribeMarketData(codes, 1, '1'), 0);  // every code of '1'
  ASSERT_TRUE(eventually([&] { return m.spi.count("sub ") == 1; }));
  ASSERT_GT(m.send(datagram(0x3004, '1', "600123", 1.5)), 0);
  ASSERT_TRUE(eventually([&] { return m.spi.has("md 1_600123"); }));

  move_clock_us(6000001);
  ASSERT_TRUE(eventually([&] { return m.spi.has("disconnected -1"); }));
  EXPECT_EQ(m.api->SubscribeMarketData(codes, 1, '1'), -1) << "the gate closed";
  EXPECT_EQ(m.api->ReqUserLogin(&login, 2), -1) << "no data since the silence";

  ASSERT_TRUE(m.connect(2));
  ASSERT_GT(m.send(datagram(0x3004, '1', "600124", 2.5)), 0);
  plat::sleep_us(100000);  // time for a record that must not come
  EXPECT_FALSE(m.spi.has("md 1_600124")) << "subscriptions were forgotten";
  ASSERT_EQ(m.api->ReqUserLogin(&login, 3), 0);
  ASSERT_TRUE(eventually([&] { return m.spi.count("login") == 2; }));
  ASSERT_EQ(m.api->SubscribeMarketData(codes, 1, '1'), 0);
  ASSERT_TRUE(eventually([&] { return m.spi.count("sub ") == 2; }));
  ASSERT_GT(m.send(datagram(0x3004, '1', "600125", 3.5)), 0);
  ASSERT_TRUE(eventually([&] { return m.spi.has("md 1_600125"); }));
}

TEST_F(Lev1Multicast, AnotherGroupOnTheSamePortIsNeverHeard) {
  McApi m;
  const std::string other = group_text(12);
  RawSender other_sender(0);
  // Joined on the same port, the other group's heartbeats do not connect.
  for (int i = 0; i < 5; ++i) {
    move_clock_us(1000000);
    plat::sleep_us(20000);  // a few ticks of the reactor on the moved clock
    other_sender.send(other, m.port, "~^");
  }
  plat::sleep_us(100000);  // time for a connection that must not come
  EXPECT_EQ(m.spi.count("connected"), 0);

  ASSERT_TRUE(m.connect(1));
  CVeloZephReqUserLoginField login = login_record();
  ASSERT_EQ(m.api->ReqUserLogin(&login, 1), 0);
  ASSERT_TRUE(eventually([&] { return m.spi.count("login") == 1; }));
  ASSERT_EQ(m.api->SubscribeMarketData(nullptr, 0, '\0'), 0);
  ASSERT_TRUE(eventually([&] { return m.spi.count("sub ") == 1; }));
  ASSERT_GT(other_sender.send(other, m.port, datagram(0x3004, '1', "600999", 9.0)), 0);
  ASSERT_GT(m.send(datagram(0x3004, '2', "000001", 1.0)), 0);
  ASSERT_TRUE(eventually([&] { return m.spi.has("md 2_000001"); }));
  EXPECT_FALSE(m.spi.has("md 1_600999"));
}
