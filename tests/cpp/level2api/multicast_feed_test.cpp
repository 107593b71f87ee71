// The multicast feed through the API object: real sockets on the loopback interface.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "level2api/VeloZephLev2MdApi.h"
#include "level2api/lev2_datagram.h"
#include "multicast_n/mc_support.h"

namespace {

using namespace VELOLEV2API;
using mctest::eventually;

class FeedSpi : public CVeloZephLev2MdSpi {
 public:
  std::atomic<int> connected{0}, disconnected{0}, last_reason{0}, logins{0}, sub_answers{0}, books{0};
  std::mutex mutex;
  std::vector<std::string> codes;
  std::vector<double> last_prices;
  std::vector<long long> bid_volume1;
  std::vector<double> pre_close, open;
  std::vector<int> first_bid;  // first entry of the bid volume list, -7 when absent
  std::vector<int> sub_errors;
  std::string login_account;
  void OnFrontConnected() override { ++connected; }
  void OnFrontDisconnected(int reason) override {
    last_reason = reason;
    ++disconnected;
  }
  void OnRspUserLogin(CVeloZephRspUserLoginField* login, CVeloZephRspInfoField* info, int, bool) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (info->ErrorID == 0) login_account = login->LogInAccount;
    ++logins;
  }
  void OnRspSubMarketData(CVeloZephSpecificSecurityField*, CVeloZephRspInfoField* info, int, bool) override {
    std::lock_guard<std::mutex> lock(mutex);
    sub_errors.push_back(info->ErrorID);
    ++sub_answers;
  }
  void OnRtnMarketData(CVeloZephLev2MarketDataField* data, int bid_count, int* bids, int, int*) override {
    std::lock_guard<std::mutex> lock(mutex);
    pre_close.push_back(data->PreClosePrice);
    open.push_back(data->OpenPrice);
    first_bid.push_back(bids != nullptr && bid_count > 0 ? bids[0] : -7);
    codes.push_back(data->SecurityID);
    last_prices.push_back(data->LastPrice);
    bid_volume1.push_back(data->BidVolume1);
    ++books;
  }
};

// A market-data packet of one record; raw records carry integers in their price bytes.
std::string market_data(char exchange, const char* code, bool raw, std::int64_t last, long long bid_volume1,
                        std::int64_t pre_close = 0, std::int32_t list_volume = 0) {
  CVeloZephLev2MarketDataField record{};
  record.ExchangeID = exchange;
  std::strncpy(record.SecurityID, code, sizeof(record.SecurityID) - 1);
  if (raw) {
    record.SecurityID[29] = '~';
    std::memcpy(&record.LastPrice, &last, sizeof(last));
    std::memcpy(&record.PreClosePrice, &pre_close, sizeof(pre_close));
    std::memcpy(&record.OpenPrice, &pre_close, sizeof(pre_close));
  } else {
    record.LastPrice = static_cast<double>(last);
  }
  record.BidVolume1 = bid_volume1;
  UDPMDPacket packet;
  packet.set_type(kLev2MarketData);
  EXPECT_TRUE(packet.add_record(&record, sizeof(record)));
  if (list_volume != 0) {
    const std::int32_t list[2] = {1, list_volume};  // count, volumes
    EXPECT_TRUE(packet.add_record(list, sizeof(list)));
    EXPECT_TRUE(packet.add_record(list, sizeof(list)));
  }
  EXPECT_TRUE(packet.finish());
  return std::string(reinterpret_cast<const char*>(packet.data()), static_cast<std::size_t>(packet.length()));
}

// A mode '2' API started on the group and port, joined on 127.0.0.1.
CVeloZephLev2MdApi* start_feed(const std::string& group, std::uint16_t port, FeedSpi& spi) {
  CVeloZephLev2MdApi* api = CVeloZephLev2MdApi::CreateZephLev2MdApi('2', false);
  const std::string address = "udp://" + group + ":" + std::to_string(port);
  api->RegisterMulticast(const_cast<char*>(address.c_str()), const_cast<char*>("127.0.0.1"), const_cast<char*>(""));
  api->RegisterSpi(&spi);
  api->Init();
  return api;
}

class MulticastFeedTest : public mctest::MulticastTest {};

TEST_F(MulticastFeedTest, LocalAnswersFilteringConversionSilenceAndRejoin) {
  const std::string group = mctest::group_text(31);
  const std::uint16_t port = mctest::free_udp_port();
  mctest::RawSender sender(port);
  FeedSpi spi;
  CVeloZephLev2MdApi* api = start_feed(group, port, spi);

  CVeloZephReqUserLoginField login{};
  std::strcpy(login.LogInAccount, "acct7");
  EXPECT_EQ(api->ReqUserLogin(&login, 3), -2);  // nothing received yet
  // The join follows within a second or so; heartbeats until the first one is heard.
  ASSERT_TRUE(eventually([&] {
    sender.send(group, port, "~^");
    return spi.connected.load() == 1;
  }));
  char* none[] = {const_cast<char*>("600000")};
  EXPECT_EQ(api->SubscribeMarketData(none, 1, '1'), -3);  // not logged in
  ASSERT_EQ(api->ReqUserLogin(&login, 3), 0);
  ASSERT_TRUE(eventually([&] { return spi.logins.load() == 1; }));
  EXPECT_EQ(spi.login_account, "acct7");

  char* sse[] = {const_cast<char*>("600000")};
  char* bad[] = {const_cast<char*>("1"), const_cast<char*>("2")};
  ASSERT_EQ(api->SubscribeMarketData(sse, 1, '1'), 0);
  ASSERT_EQ(api->SubscribeMarketData(bad, 2, '3'), 0);
  ASSERT_TRUE(eventually([&] { return spi.sub_answers.load() == 3; }));
  EXPECT_EQ(spi.sub_errors, (std::vector<int>{0, 16608, 16608}));

  // Only SSE 600000 (first six characters) passes; raw records are converted.
  sender.send(group, port, market_data('2', "600000", true, 1, 1));
  sender.send(group, port, market_data('1', "600001", true, 1, 1));
  sender.send(group, port, market_data('1', "6000009", true, 12345, -1999));
  sender.send(group, port, market_data('1', "600000", false, 7, 8));
  ASSERT_TRUE(eventually([&] { return spi.books.load() == 2; }));
  {
    std::lock_guard<std::mutex> lock(spi.mutex);
    EXPECT_EQ(spi.codes[0].substr(0, 7), "6000009");
    EXPECT_DOUBLE_EQ(spi.last_prices[0], 12.345);
    EXPECT_EQ(spi.bid_volume1[0], -1);
    EXPECT_DOUBLE_EQ(spi.last_prices[1], 7.0);
    EXPECT_EQ(spi.bid_volume1[1], 8);
  }

  // Silence: the group is given up with -1, the login and the tables are gone.
  mctest::move_clock_us(7000000);
  ASSERT_TRUE(eventually([&] { return spi.disconnected.load() == 1; }));
  EXPECT_EQ(spi.last_reason.load(), -1);
  EXPECT_EQ(api->ReqUserLogin(&login, 4), -2);
  EXPECT_EQ(api->SubscribeMarketData(sse, 1, '1'), -3);

  // The group is joined again; data is heard but 600000 is no longer subscribed.
  ASSERT_TRUE(eventually([&] {
    sender.send(group, port, "~^");
    return spi.connected.load() == 2;
  }));
  ASSERT_EQ(api->ReqUserLogin(&login, 5), 0);
  ASSERT_TRUE(eventually([&] { return spi.logins.load() == 2; }));
  sender.send(group, port, market_data('1', "600000", false, 9, 9));
  VeloBase::plat::sleep_us(200000);  // time for a book that must not come
  EXPECT_EQ(spi.books.load(), 2);
  api->Release();
}

// Exchange '2' fills only the SZSE table; SZSE raw prices and volume lists use their own
// divisors, and a record that is not raw keeps its volume lists as sent.
TEST_F(MulticastFeedTest, ShenzhenSubscriptionAndConversion) {
  const std::string group = mctest::group_text(32);
  const std::uint16_t port = mctest::free_udp_port();
  mctest::RawSender sender(port);
  FeedSpi spi;
  CVeloZephLev2MdApi* api = start_feed(group, port, spi);
  ASSERT_TRUE(eventually([&] {
    sender.send(group, port, "~^");
    return spi.connected.load() == 1;
  }));
  CVeloZephReqUserLoginField login{};
  ASSERT_EQ(api->ReqUserLogin(&login, 1), 0);
  ASSERT_TRUE(eventually([&] { return spi.logins.load() == 1; }));
  char* szse[] = {const_cast<char*>("000001")};
  ASSERT_EQ(api->SubscribeMarketData(szse, 1, '2'), 0);
  ASSERT_TRUE(eventually([&] { return spi.sub_answers.load() == 1; }));

  sender.send(group, port, market_data('1', "000001", true, 1, 1, 1, 1000));
  sender.send(group, port, market_data('2', "000001", true, 2000000, 250, 123456, 1999));
  sender.send(group, port, market_data('2', "000001", false, 5, 5));
  sender.send(group, port, market_data('2', "000001", false, 6, 6, 0, 1999));
  ASSERT_TRUE(eventually([&] { return spi.books.load() == 3; }));
  VeloBase::plat::sleep_us(100000);  // time for a book that must not come
  std::lock_guard<std::mutex> lock(spi.mutex);
  ASSERT_EQ(spi.books.load(), 3);
  EXPECT_DOUBLE_EQ(spi.last_prices[0], 2.0);
  EXPECT_EQ(spi.bid_volume1[0], 2);
  EXPECT_DOUBLE_EQ(spi.pre_close[0], 12.3456);
  EXPECT_DOUBLE_EQ(spi.open[0], 0.123456);
  EXPECT_EQ(spi.first_bid[0], 19);
  EXPECT_DOUBLE_EQ(spi.last_prices[1], 5.0);
  EXPECT_EQ(spi.first_bid[1], -7);
  EXPECT_EQ(spi.bid_volume1[2], 6);
  EXPECT_EQ(spi.first_bid[2], 1999);
  api->Release();
}

}  // namespace
