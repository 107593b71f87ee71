// The rapid multicast group (derive sub mode '2') over real multicast sockets on the loopback
// interface, beside a TCP market-data front: local answers, the all-exchanges keys, the
// datagram filter, delivery as rapid pushes, and a silence nobody is told of. The reactors
// run on a clock the test moves forward.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../multicast_n/mc_support.h"
#include "level1api/front_support.h"

using namespace mctest;
using namespace l1test;

namespace {

// id (little-endian), then a rapid record, then one byte more; cut to `length` when given.
std::string rapid_datagram(std::uint16_t id, char exchange, const char* code, double last_price, int length = -1) {
  wire::ZephRapidMarketDataField record{};
  std::strncpy(record.SecurityID, code, sizeof(record.SecurityID) - 1);
  record.ExchangeID = exchange;
  record.LastPrice = last_price;
  std::string out{static_cast<char>(id & 0xff), static_cast<char>(id >> 8)};
  out.append(reinterpret_cast<const char*>(&record), sizeof(record));
  out.push_back('x');  // bytes after the record are not looked at
  if (length >= 0) out.resize(static_cast<std::size_t>(length));
  return out;
}

int count_prefix(RecordingSpi& spi, const std::string& prefix) {
  int n = 0;
  for (const std::string& l : spi.snapshot()) n += l.rfind(prefix, 0) == 0;
  return n;
}

}  // namespace

using Lev1RapidGroup = MulticastTest;

TEST_F(Lev1RapidGroup, AllExchangesKeysFilterTheGroupAndSilenceKeepsThem) {
  FrontProcess md({"--mode", "level1"});
  RecordingSpi spi;
  const std::string group = group_text(21);
  const std::uint16_t port = free_udp_port();
  RawSender sender(0);
  CVeloZephXMdApi* api = CVeloZephXMdApi::CreateZephXMdApi('0', '2');
  api->RegisterSpi(&spi);
  api->RegisterFront(address(md.port()).c_str());
  api->RegisterDeriveMulticast(("udp://" + group + ":" + std::to_string(port)).c_str(), "127.0.0.1", "");
  api->Init();
  ASSERT_TRUE(eventually([&] { return has_line(spi, "connected"); }));
  CVeloZephReqUserLoginField login{};
  ASSERT_EQ(api->ReqUserLogin(&login, 3), 0);
  ASSERT_TRUE(eventually([&] { return has_line(spi, "login 0 3 20240102"); }));

  // Exchange NUL: every code of '1' and '2'; a code never subscribed is unsubscribed all the same.
  const std::string ok = " 0 QXL:\xD5\xFD\xC8\xB7";
  ASSERT_EQ(api->SubscribeRapidMarketData(nullptr, 0, '\0'), 0);
  char never[] = "999999";
  char* nevers[] = {never};
  ASSERT_EQ(api->UnSubscribeRapidMarketData(nevers, 1, '1'), 0);
  ASSERT_TRUE(eventually([&] { return has_line(spi, "unsubrapid 00_" + ok); }));
  EXPECT_TRUE(has_line(spi, "subrapid 00_" + ok));

  // Joined at a tick of the session's timer: then a record of '1' arrives as a rapid push.
  ASSERT_TRUE(wait_until([&] {
    move_clock_us(1000000);
    plat::sleep_us(20000);  // a few ticks of the reactor on the moved clock
    sender.send(group, port, rapid_datagram(0xA000, '1', "600000", 10.5, 562));
    return eventually([&] { return has_line(spi, "rapid 600000"); }, 100);
  }, "a rapid push once the group is joined"));

  // Dropped: exchange '4', one byte short of the record, a market-data id on the rapid group.
  for (const std::string& d : {rapid_datagram(0xA000, '4', "430000", 1.0),
                               rapid_datagram(0xA000, '1', "600001", 2.0, 561),
                               rapid_datagram(0x3004, '1', "600002", 3.0)})
    ASSERT_GT(sender.send(group, port, d), 0);
  ASSERT_GT(sender.send(group, port, rapid_datagram(0xA000, '2', "000001", 7.25)), 0);
  ASSERT_TRUE(eventually([&] { return has_line(spi, "rapid 000001"); }));
  EXPECT_EQ(spi.last_rapid.ExchangeID, '2');
  EXPECT_EQ(spi.last_rapid.LastPrice, 7.25);
  EXPECT_FALSE(has_line(spi, "rapid 430000"));
  EXPECT_FALSE(has_line(spi, "rapid 600001"));
  EXPECT_EQ(count_prefix(spi, "md "), 0);

  // Silence: the group is left (a record sent now is not heard), nobody is told, and after the
  // rejoin records flow again without a new subscription.
  move_clock_us(6000001);
  plat::sleep_us(200000);  // the session's timer sees the silence and leaves the group
  ASSERT_GT(sender.send(group, port, rapid_datagram(0xA000, '1', "600003", 1.0)), 0);
  plat::sleep_us(100000);  // time for a record that must not be heard
  const bool back = wait_until([&] {
    move_clock_us(1000000);
    plat::sleep_us(20000);  // a few ticks of the reactor on the moved clock
    sender.send(group, port, rapid_datagram(0xA000, '2', "000004", 4.0));
    return eventually([&] { return has_line(spi, "rapid 000004"); }, 100);
  }, "a rapid push after the rejoin");
  ASSERT_TRUE(back);
  EXPECT_FALSE(has_line(spi, "rapid 600003")) << "heard while the group was left";
  EXPECT_EQ(count_prefix(spi, "disconnected"), 0);
  EXPECT_EQ(count_lines(spi, "connected"), 1);
  api->Release();
}
