// Trading requests through the API object as the test front receives them:
// orders from two threads at once as whole packages in one unbroken sequence,
// the login and an order insert byte for byte (the local address and MAC the
// connection-information request reports), and the latency report after
// three orders with their answers and statuses.
#include <atomic>
#include <thread>

#include "orderapi/oe_fixture.h"
#include "support/oe_golden.h"

using namespace oetest;
using namespace ZIVOZUVUVERU;
using velotest::FrontProcess;

namespace {

// One package of the byte stream a connection received.
struct Received {
  std::uint16_t flow = 0;
  std::uint32_t seq = 0;
  std::uint16_t message = 0;
  std::uint16_t leaf_tag = 0;
  std::uint16_t leaf_length = 0;
  std::string body;
};

std::uint16_t u16(const std::vector<unsigned char>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// Splits the bytes into packages by their headers alone; control packages and
// heartbeats (no body) are left out. False when the stream does not end on a package
// boundary or a body is not one root holding whole leaves.
bool split_stream(const std::vector<unsigned char>& bytes, std::vector<Received>& out) {
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    const std::uint16_t body_length = u16(bytes, at);
    Received r;
    r.flow = u16(bytes, at + 2);
    std::memcpy(&r.seq, &bytes[at + 4], 4);
    at += 8;
    if (body_length == 0) continue;
    if (at + body_length > bytes.size() || body_length < 16) return false;
    r.body.assign(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + body_length));
    at += body_length;
    const std::vector<unsigned char> b(r.body.begin(), r.body.end());
    r.message = u16(b, 2);
    if (b[0] != 0 || b[1] != 0 || u16(b, 4) != body_length - 8) return false;  // the root holds the rest
    if (b[8] != 0 || b[9] != 1) return false;                                    // the first child is a leaf
    r.leaf_tag = u16(b, 10);
    r.leaf_length = u16(b, 12);
    out.push_back(std::move(r));
  }
  return at == bytes.size();
}

int request_id_of(const Received& r) {
  int rid;
  std::memcpy(&rid, r.body.data() + 16, 4);
  return rid;
}

// The front asks for the latency report (0x1036; any leaf).
std::string ask_latency_report(FrontProcess& front) {
  return front.cmd(R"({"cmd":"send","conn":0,"flow":1,"msg":4150,"fields":[[285,")" + std::string(72, '0') + R"("]]})");
}

}  // namespace

TEST_F(ApiTest, OrdersFromTwoThreadsArriveAsWholePackagesInOneUnbrokenSequence) {
  FrontProcess front({"--mode", "orderentry"});
  start(front);
  ASSERT_EQ(login().error_id, 0);  // package 1 of the connection
  constexpr int kPerThread = 1000;
  std::atomic<int> refused{0};
  auto send = [&](int base) {
    for (int i = 0; i < kPerThread; ++i) {
      CVeloZephInputOrderField order{};
      std::snprintf(order.SecurityID, sizeof(order.SecurityID), "%d", base + i);
      if (api->ReqOrderInsert(&order, base + i) != 0) ++refused;
    }
  };
  std::thread a(send, 100000), b(send, 200000);
  a.join();
  b.join();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(FrontProcess::ok(
      front.cmd(R"({"cmd":"wait_packages","conn":0,"msg":8192,"count":2000})")));

  // The raw bytes, split by the package headers alone.
  const std::string raw = FrontProcess::get(front.cmd(R"({"cmd":"raw_received","conn":0})"), "hex");
  std::vector<Received> packages;
  ASSERT_TRUE(split_stream(unhex(raw), packages));
  ASSERT_EQ(packages.size(), 1u + 2 * kPerThread);
  EXPECT_EQ(packages[0].message, 0x1002);
  int next[2] = {100000, 200000};
  for (std::size_t i = 0; i < packages.size(); ++i) {
    const Received& p = packages[i];
    ASSERT_EQ(p.flow, 1) << i;
    ASSERT_EQ(p.seq, i + 1) << "no gap, no repeat";
    if (i == 0) continue;
    ASSERT_EQ(p.message, 0x2000) << i;
    ASSERT_EQ(p.body.size(), 216u) << i;  // one root, one 200-byte ZephInputOrderField
    ASSERT_EQ(p.leaf_tag, 0x0400) << i;
    ASSERT_EQ(p.leaf_length, 200) << i;
    // Each thread's orders in its own order, whole: the request id matches the security.
    const int rid = request_id_of(p);
    int& expected = next[rid >= 200000];
    ASSERT_EQ(rid, expected) << i;
    ++expected;
    EXPECT_EQ(std::string(p.body.data() + 16 + 48), std::to_string(rid)) << i;
  }
  EXPECT_EQ(next[0], 100000 + kPerThread);
  EXPECT_EQ(next[1], 200000 + kPerThread);
  EXPECT_EQ(FrontProcess::get_int(front.cmd(R"({"cmd":"errors","conn":0})"), "count"), 0);
}

TEST_F(ApiTest, LoginAndOrderInsertGoldenBytesAsTheFrontRecordsThem) {
  FrontProcess front({"--mode", "orderentry"});
  start(front);
  // The local end as the connection-information request reports it (package 1).
  ASSERT_EQ(api->ReqGetConnectionInfo(5), 0);
  const std::string info = FrontProcess::get(nth_package(front, "trading", 0, R"("msg":4096)"), "fields");
  ASSERT_EQ(info.substr(0, 2), "6:");
  const std::vector<unsigned char> local = unhex(info.substr(2));
  ASSERT_EQ(local.size(), 68u);
  const std::string ip(reinterpret_cast<const char*>(&local[4]));
  const std::string mac(reinterpret_cast<const char*>(&local[44]));
  EXPECT_EQ(ip, "127.0.0.1");

  // The login left InnerIPAddress and MacAddress empty: it carries the same local end (package 2).
  CVeloZephReqUserLoginField login = golden_login();
  ASSERT_EQ(api->ReqUserLogin(&login, 77), 0);
  ASSERT_EQ(spi.wait("OnRspUserLogin", 1).error_id, 0);
  const std::string login_golden =
      golden_package(0x1002, {{0x0107, golden_login_field(77, ip.c_str(), mac.c_str())}}, 2);
  EXPECT_EQ(FrontProcess::get(nth_package(front, "trading", 0, R"("msg":4098)"), "raw"),
            hex(login_golden.data(), login_golden.size()));

  // The order insert (package 3).
  CVeloZephInputOrderField order = golden_order();
  ASSERT_EQ(api->ReqOrderInsert(&order, 42), 0);
  const std::string order_golden = golden_package(0x2000, {{0x0400, golden_order_field(42)}}, 3);
  EXPECT_EQ(FrontProcess::get(nth_package(front, "trading", 0, R"("msg":8192)"), "raw"),
            hex(order_golden.data(), order_golden.size()));
}

TEST_F(ApiTest, LatencyReportAfterThreeOrdersWithTheirAnswersAndStatuses) {
  FrontProcess front({"--mode", "orderentry"});
  publish_order(front, "P0", '0');  // its arrival shows the private flow under way
  make_api();
  api->SubscribePrivateTopic(VELO_TERT_RESUME);
  api->RegisterFront(address(front.port()).c_str());
  api->Init();
  ASSERT_EQ(spi.wait("OnFrontConnected").name, "OnFrontConnected");
  ASSERT_EQ(login().error_id, 0);
  ASSERT_EQ(spi.wait("OnRtnOrder").name, "OnRtnOrder");

  CVeloZephInputOrderField order{};
  for (int rid = 1; rid <= 3; ++rid) ASSERT_EQ(api->ReqOrderInsert(&order, rid), 0);
  ASSERT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"wait_packages","conn":0,"msg":8192,"count":3})")));
  send_order_answer(front, 1, '1', "S1");
  send_order_answer(front, 2, '2', "S2");
  send_order_answer(front, 3, '1', "S3");
  ASSERT_EQ(spi.wait("OnRspOrderInsert", 3).request_id, 3);
  // S1: a first and a later status; S2: only the first; S3: none.
  publish_order(front, "S1", '1');
  publish_order(front, "S1", '3');
  publish_order(front, "S2", '1');
  publish_order(front, "P9", '0');  // after this one's callback the statuses before it are sampled
  ASSERT_EQ(spi.wait("OnRtnOrder", 5).name, "OnRtnOrder");

  ASSERT_TRUE(FrontProcess::ok(ask_latency_report(front)));
  const std::vector<std::string> rows = all_packages(front, "trading", 0, R"("msg":4151)", 3);
  ASSERT_EQ(rows.size(), 3u);
  struct Expected {
    char exchange;
    const char* sys_id;
    bool first_status, later_status;
  };
  const Expected expected[] = {{'1', "S1", true, true}, {'2', "S2", true, false}, {'1', "S3", false, false}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string fields = FrontProcess::get(rows[i], "fields");
    ASSERT_EQ(fields.substr(0, 4), "285:");  // ZephApiIndexField 0x011d
    const std::vector<unsigned char> row = unhex(fields.substr(4));
    ASSERT_EQ(row.size(), 36u);
    int index[3];
    std::memcpy(index, &row[24], sizeof(index));
    EXPECT_EQ(row[0], expected[i].exchange);
    EXPECT_STREQ(reinterpret_cast<const char*>(&row[1]), expected[i].sys_id);
    EXPECT_EQ(row[22], 0);
    EXPECT_EQ(row[23], 0);
    EXPECT_GT(index[0], 0);  // answer - send
    // A status never seen reports 0; a later status comes after the first.
    EXPECT_EQ(index[1] > 0, expected[i].first_status) << index[1];
    EXPECT_EQ(index[2] > 0, expected[i].later_status) << index[2];
    EXPECT_GE(index[1], 0);
    EXPECT_GE(index[2], 0);
    if (expected[i].later_status) {
      EXPECT_GE(index[2], index[1]);
    }
  }

  // A second request right after: nothing new. An answer behind it on the same flow, and a
  // request behind whatever the report would have written, bound the wait.
  ASSERT_TRUE(FrontProcess::ok(ask_latency_report(front)));
  send_order_answer(front, 99);
  ASSERT_EQ(spi.wait("OnRspOrderInsert", 4).request_id, 99);
  ASSERT_EQ(api->ReqGetConnectionInfo(8), 0);
  ASSERT_FALSE(nth_package(front, "trading", 0, R"("msg":4096)").empty());
  EXPECT_EQ(FrontProcess::get_int(front.cmd(R"({"cmd":"packages","conn":0,"msg":4151})"), "count"), 3);
}
