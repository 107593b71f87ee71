// The derive session: rapid and funds-flow data from a derive server (the test front in its
// derive role) after the market-data login. Subscriptions are answered locally, kept, sent
// 30 codes a package once connected and sent again after every reconnection; a market-data
// loss forgets them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "level1api/front_support.h"
#include "level1api/derivesession.h"
#include "reactor/channelreactor.h"
#include "support/loopback.h"

namespace l1test {
namespace {

const std::string kOk = " 0 QXL:\xD5\xFD\xC8\xB7";  // ErrorID 0 and the local success text

// The level-1 front and a derive server, the API on both, logged in.
struct DeriveRig {
  explicit DeriveRig(bool derive_accepts = true, const std::string& extra_server = "") {
    EXPECT_TRUE(FrontProcess::ok(derive.cmd(R"({"cmd":"derive","answer_error":1})")));
    if (!derive_accepts) {
      EXPECT_TRUE(FrontProcess::ok(derive.cmd(R"({"cmd":"refuse"})")));
    }
    api = CVeloZephXMdApi::CreateZephXMdApi('0', '0');
    api->RegisterSpi(&spi);
    api->RegisterFront(address(md.port()).c_str());
    api->RegisterDeriveServer(((extra_server.empty() ? "" : extra_server + ",") + address(derive.port())).c_str());
    api->Init();
    EXPECT_TRUE(FrontProcess::ok(md.cmd(R"({"cmd":"wait_connection"})")));
    EXPECT_TRUE(wait_for([&] { return has_line(spi, "connected"); }));
    login(5);
  }
  ~DeriveRig() { api->Release(); }
  void login(int request_id) {
    CVeloZephReqUserLoginField login{};
    ASSERT_EQ(api->ReqUserLogin(&login, request_id), 0);
    ASSERT_TRUE(wait_for([&] { return has_line(spi, "login 0 " + std::to_string(request_id) + " 20240102"); }));
  }
  int subscribe(int (CVeloZephXMdApi::*op)(char**, int, TVeloZephExchangeIDType), std::vector<std::string> codes,
                char exchange) {
    std::vector<char*> pointers;
    for (std::string& c : codes) pointers.push_back(c.data());
    return (api->*op)(pointers.data(), static_cast<int>(pointers.size()), exchange);
  }
  bool wait_derive_connection(int conn, int timeout_s = velotest::hang_guard_ms() / 1000) {
    const std::string c = std::to_string(conn);
    return FrontProcess::ok(derive.cmd(R"({"cmd":"wait_connection","conn":)" + c + R"(,"timeout":)" +
                                       std::to_string(timeout_s) + "}")) &&
           FrontProcess::ok(derive.cmd(R"({"cmd":"wait_subscription","flow":1,"conn":)" + c + "}"));
  }
  FrontProcess md{{"--mode", "level1"}};
  FrontProcess derive{{"--mode", "derive"}};
  RecordingSpi spi;
  CVeloZephXMdApi* api = nullptr;
};

// What a derive-server connection received: message, sequence and leaves of each data package.
struct Sent {
  int msg;
  long long seq;
  std::vector<std::pair<int, std::string>> leaves;
};

std::vector<Sent> received(FrontProcess& front, int conn) {
  const std::string where = "\"conn\":" + std::to_string(conn);
  const std::string found = front.cmd("{\"cmd\":\"packages\",\"flow\":1," + where + "}");
  std::vector<Sent> out;
  const std::string indexes = FrontProcess::get(found, "indexes");
  if (indexes.empty()) return out;
  for (std::size_t at = 0, comma; at <= indexes.size(); at = comma + 1) {
    comma = std::min(indexes.find(',', at), indexes.size());
    const std::string reply =
        front.cmd("{\"cmd\":\"package\"," + where + ",\"index\":" + indexes.substr(at, comma - at) + "}");
    out.push_back({static_cast<int>(FrontProcess::get_int(reply, "msg")), FrontProcess::get_int(reply, "seq"),
                   leaves(reply)});
  }
  return out;
}

// The packages after the login of a connection (each connection numbers its packages anew,
// beginning with the login); empty until the login came.
std::vector<Sent> after_login(FrontProcess& front, int conn, bool* login_seen = nullptr) {
  const std::vector<Sent> all = received(front, conn);
  const bool seen = !all.empty() && all[0].msg == 0x1002 && all[0].seq == 1;
  if (login_seen != nullptr) *login_seen = seen;
  if (!seen) return {};
  return std::vector<Sent>(all.begin() + 1, all.end());
}

std::string security(char exchange, const char* code) {
  const auto e = static_cast<unsigned char>(exchange);
  return hex(&e, 1) + hex_text(code, 31);
}

// The security leaves of the packages of one message, in order.
std::multiset<std::string> codes_of(const std::vector<Sent>& sent, int msg) {
  std::multiset<std::string> out;
  for (const Sent& s : sent)
    if (s.msg == msg)
      for (const auto& [tag, data] : s.leaves) out.insert(tag == 0x100A ? data : "tag " + std::to_string(tag));
  return out;
}

TEST(Lev1Derive, KeptWhileUnconnectedSentOnConnectThirtyAPackageAndOnlyPushesArrive) {
  DeriveRig rig(/*derive_accepts=*/false);
  // Logged in, the derive session tries its server, which refuses: the subscriptions are
  // answered at once and kept.
  ASSERT_EQ(rig.subscribe(&CVeloZephXMdApi::SubscribeRapidMarketData, {"600000"}, '1'), 0);
  ASSERT_EQ(rig.subscribe(&CVeloZephXMdApi::SubscribeFundsFlowMarketData, {"000001"}, '2'), 0);
  ASSERT_TRUE(wait_for([&] { return has_line(rig.spi, "subfunds 00_" + kOk); }));
  EXPECT_EQ(count_lines(rig.spi, "subrapid 00_" + kOk), 1) << "one all-zero local answer";

  // Once the server accepts, the session logs in with an all-zero record and subscribes the
  // kept codes: rapid, then funds flow.
  ASSERT_TRUE(FrontProcess::ok(rig.derive.cmd(R"({"cmd":"accept"})")));
  ASSERT_TRUE(rig.wait_derive_connection(0));
  ASSERT_EQ(packages(rig.derive, 0, 0xA005, 1).size(), 1u);
  std::vector<Sent> sent = received(rig.derive, 0);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].msg, 0x1002);
  ASSERT_EQ(sent[0].leaves.size(), 1u);
  EXPECT_EQ(sent[0].leaves[0], std::make_pair(0x1002, std::string(736 * 2, '0')));
  EXPECT_EQ(sent[1].msg, 0xA000);
  EXPECT_EQ(sent[1].leaves, (std::vector<std::pair<int, std::string>>{{0x100A, security('1', "600000")}}));
  EXPECT_EQ(sent[2].msg, 0xA005);
  EXPECT_EQ(sent[2].leaves, (std::vector<std::pair<int, std::string>>{{0x100A, security('2', "000001")}}));

  // Connected: 31 codes go out as 30 + 1, then 30 codes as one package.
  std::vector<std::string> many;
  for (int i = 0; i < 31; ++i) many.push_back(std::to_string(300000 + i));
  ASSERT_EQ(rig.subscribe(&CVeloZephXMdApi::SubscribeRapidMarketData, many, '2'), 0);
  many.pop_back();
  ASSERT_EQ(rig.subscribe(&CVeloZephXMdApi::UnSubscribeRapidMarketData, many, '2'), 0);
  ASSERT_EQ(packages(rig.derive, 0, 0xA002, 1).size(), 1u);
  sent = received(rig.derive, 0);
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[3].msg, 0xA000);
  EXPECT_EQ(sent[3].leaves.size(), 30u);
  EXPECT_EQ(sent[3].leaves[29].second, security('2', "300029"));
  EXPECT_EQ(sent[4].leaves, (std::vector<std::pair<int, std::string>>{{0x100A, security('2', "300030")}}));
  EXPECT_EQ(sent[5].msg, 0xA002);
  EXPECT_EQ(sent[5].leaves.size(), 30u);

  // Pushes: rapid parts merge into one snapshot, funds-flow parts into another. A server
  // package of another message (here market data) and the server's own answers (ErrorID 1)
  // never reach the program.
  wire::ZephRapidMarketDataBaseField base{};
  std::strcpy(base.SecurityID, "600000");
  base.ExchangeID = '1';
  base.DataTimeStamp = 93000123;
  wire::ZephRapidMarketDataBestPriceField best{};
  best.BidPrice1 = 10.49;
  best.BidVolume1 = 500;
  auto send = [&](int msg, const std::string& fields) {
    const std::string reply = rig.derive.cmd(R"({"cmd":"send","conn":0,"flow":1,"msg":)" + std::to_string(msg) +
                                             R"(,"fields":[)" + fields + "]}");
    ASSERT_TRUE(FrontProcess::ok(reply)) << reply;
  };
  send(0xA004, front_field(base) + "," + front_field(best));
  wire::ZephRapidMarketDataUpdateField update{};
  update.LastPrice = 10.5;
  send(0xA004, front_field(base) + "," + front_field(update));
  wire::ZephMarketDataBaseField md_base{};
  md_base.ExchangeID = '1';
  std::strcpy(md_base.SecurityID, "600000");
  send(0x3004, front_field(md_base));
  wire::ZephFundsFlowMarketDataBaseField funds_base{};
  funds_base.ExchangeID = '2';
  std::strcpy(funds_base.SecurityID, "000001");
  std::strcpy(funds_base.UpdateTime, "09:30:00");
  wire::ZephRetailBuyFundsFlowField retail{};
  retail.RetailBuyTurnover = 1000.5;
  retail.RetailBuyVolume = 100;
  send(0xA009, front_field(funds_base) + "," + front_field(retail));
  ASSERT_TRUE(wait_for([&] { return has_line(rig.spi, "funds 000001"); }));
  EXPECT_EQ(count_lines(rig.spi, "rapid 600000"), 2);
  EXPECT_EQ(rig.spi.last_rapid.ExchangeID, '1');
  EXPECT_EQ(rig.spi.last_rapid.DataTimeStamp, 93000123);
  EXPECT_EQ(rig.spi.last_rapid.BidPrice1, 10.49);  // kept from the first push
  EXPECT_EQ(rig.spi.last_rapid.BidVolume1, 500);
  EXPECT_EQ(rig.spi.last_rapid.LastPrice, 10.5);
  EXPECT_EQ(rig.spi.last_funds.ExchangeID, '2');
  EXPECT_STREQ(rig.spi.last_funds.UpdateTime, "09:30:00");
  EXPECT_EQ(rig.spi.last_funds.RetailBuyTurnover, 1000.5);
  EXPECT_EQ(rig.spi.last_funds.RetailBuyVolume, 100);
  for (const std::string& line : rig.spi.snapshot()) {
    EXPECT_NE(line.rfind("md ", 0), 0u) << line;
    if (line.rfind("sub", 0) == 0 || line.rfind("unsub", 0) == 0) {
      EXPECT_NE(line.find(kOk), std::string::npos) << line;
    }
  }
  EXPECT_EQ(count_lines(rig.spi, "subrapid 00_" + kOk), 2);
  EXPECT_EQ(count_lines(rig.spi, "unsubrapid 00_" + kOk), 1);
}

// A derive server that drops the connection gets every kept code again, with its exchange
// (also two codes of exchange NUL, which must not share one key), and the program hears
// nothing of it. A market-data loss forgets the codes: the next login reconnects the derive
// session, which then subscribes nothing.
TEST(Lev1Derive, ReconnectionResubscribesAndMarketDataLossForgets) {
  DeriveRig rig;
  ASSERT_TRUE(rig.wait_derive_connection(0));
  ASSERT_EQ(rig.subscribe(&CVeloZephXMdApi::SubscribeRapidMarketData, {"600000", "000001"}, '\0'), 0);
  ASSERT_EQ(rig.subscribe(&CVeloZephXMdApi::SubscribeRapidMarketData, {"600036", "600000"}, '1'), 0);
  ASSERT_EQ(rig.subscribe(&CVeloZephXMdApi::SubscribeFundsFlowMarketData, {"000002", "000003"}, '2'), 0);
  ASSERT_EQ(rig.subscribe(&CVeloZephXMdApi::UnSubscribeFundsFlowMarketData, {"000003"}, '2'), 0);
  ASSERT_EQ(packages(rig.derive, 0, 0xA007, 1).size(), 1u);
  ASSERT_TRUE(wait_for([&] { return count_lines(rig.spi, "unsubfunds 00_" + kOk) == 1; }));
  const std::size_t lines_before = rig.spi.snapshot().size();

  ASSERT_TRUE(FrontProcess::ok(rig.derive.cmd(R"({"cmd":"close","conn":0})")));
  ASSERT_TRUE(rig.wait_derive_connection(1));
  const std::multiset<std::string> rapid = {security('\0', "600000"), security('\0', "000001"),
                                            security('1', "600036"), security('1', "600000")};
  std::vector<Sent> again;
  ASSERT_TRUE(wait_for([&] {
    again = after_login(rig.derive, 1);
    return codes_of(again, 0xA000).size() == rapid.size() && codes_of(again, 0xA005).size() == 1;
  })) << "no resubscription after the login of the new connection";
  EXPECT_EQ(codes_of(again, 0xA000), rapid);
  EXPECT_EQ(codes_of(again, 0xA005), std::multiset<std::string>{security('2', "000002")});
  EXPECT_EQ(rig.spi.snapshot().size(), lines_before) << "a derive reconnection is not reported";

  // The market-data front drops its connection: the derive connection closes too.
  ASSERT_TRUE(FrontProcess::ok(rig.md.cmd(R"({"cmd":"close","conn":0})")));
  ASSERT_TRUE(wait_for([&] { return has_line(rig.spi, "disconnected -15"); }));
  ASSERT_TRUE(FrontProcess::ok(rig.derive.cmd(R"({"cmd":"wait_closed","conn":1})")));
  ASSERT_TRUE(wait_for([&] { return count_lines(rig.spi, "connected") == 2; }));
  rig.login(6);
  ASSERT_TRUE(rig.wait_derive_connection(2));
  bool login_seen = false;
  ASSERT_TRUE(wait_for([&] {
    after_login(rig.derive, 2, &login_seen);
    return login_seen;
  }));
  // A code never subscribed is answered and still sent; nothing was resubscribed before it.
  ASSERT_EQ(rig.subscribe(&CVeloZephXMdApi::UnSubscribeFundsFlowMarketData, {"999999"}, '2'), 0);
  std::vector<Sent> fresh;
  ASSERT_TRUE(wait_for([&] {
    fresh = after_login(rig.derive, 2);
    return !fresh.empty();
  }));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].msg, 0xA007);
  EXPECT_EQ(fresh[0].leaves, (std::vector<std::pair<int, std::string>>{{0x100A, security('2', "999999")}}));
  ASSERT_TRUE(wait_for([&] { return count_lines(rig.spi, "unsubfunds 00_" + kOk) == 2; }));
}

// With two derive servers, the first refusing: the session moves to the second after its
// second failed attempt.
TEST(Lev1Derive, FailedDeriveServerRotatesToTheNext) {
  int refusing;
  {
    velotest::Listener listener;
    refusing = listener.port();
  }
  DeriveRig rig(true, address(refusing));
  ASSERT_TRUE(rig.wait_derive_connection(0));
  ASSERT_EQ(packages(rig.derive, 0, 0x1002, 1).size(), 1u);
}

// The request operations on their own, without a server: the results of a null code array
// and of null codes, and no local answer for a call that fails.
TEST(Lev1Derive, NullCodesFailWithoutAnAnswer) {
  struct NoHandler : VeloBase::Handler {
  } api_handler;
  VeloBase::ChannelReactor derive_reactor(nullptr, 150), api_reactor(nullptr, 150);
  derive_reactor.start();
  auto session = std::make_unique<DeriveSession>(&derive_reactor, "127.0.0.1", 1, &api_reactor, &api_handler);
  auto answers = std::make_unique<VeloBase::CachedFlow::Iterator>(session->flow(), nullptr, nullptr);
  auto requests = std::make_unique<VeloBase::CachedFlow::Iterator>(session->request_flow(), nullptr, nullptr);
  auto drain = [](VeloBase::CachedFlow::Iterator& it) {
    std::vector<std::string> out;
    while (VeloBase::ZephNode::Header* root = VeloBase::ZephFlow::read_package(it))
      out.push_back(std::to_string(root->tag) + "/" + std::to_string(root->length / 40));
    return out;
  };
  char a[] = "600000";
  std::vector<char*> codes(31, a);
  codes[30] = nullptr;
  std::vector<char*> pair = {a, nullptr};

  struct Case {
    const char* what;
    bool connected;
    std::uint16_t message;
    char** codes;
    int count;
    int result;
    std::vector<std::string> sent;  // message/leaves
    int kept;
    int answers;
  };
  const std::string login = std::to_string(0x1002) + "/18";  // one 736-byte leaf: 744 / 40
  const Case cases[] = {
      {"null array", false, 0xA000, nullptr, 1, -1, {}, 0, 0},
      {"unknown message", false, 0x3000, codes.data(), 1, -1, {}, 0, 0},
      {"null met while keeping", false, 0xA000, pair.data(), 2, -3, {}, 1, 0},
      {"kept, answered", false, 0xA005, codes.data(), 1, 0, {}, 1, 1},
      {"connected: null in the first package", true, 0xA005, pair.data(), 2, -2, {}, 1, 0},
      {"connected: null after a full package", true, 0xA000, codes.data(), 31, -2, {"40960/30"}, 1, 0},
      {"connected: sent and dropped", true, 0xA002, codes.data(), 1, 0, {"40962/1"}, 0, 1},
  };
  bool connected = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.connected && !connected) {
      session->on_connected();  // as the TCP session would: login and resubscription
      connected = true;
      EXPECT_EQ(drain(*requests),
                (std::vector<std::string>{login, std::to_string(0xA000) + "/1", std::to_string(0xA005) + "/1"}));
    }
    EXPECT_EQ(session->codes(c.message, c.codes, c.count, '1'), c.result);
    derive_reactor.run_sync([] {});  // the answer events queued before this one are written
    EXPECT_EQ(drain(*requests), c.sent);
    EXPECT_EQ(static_cast<int>(drain(*answers).size()), c.answers);
    EXPECT_EQ(c.message == 0xA005 || c.message == 0xA007 ? session->kept_funds_flow() : session->kept_rapid(),
              c.kept);
  }
  answers.reset();  // before the flows they read
  requests.reset();
  derive_reactor.run_sync([&] { session.reset(); });
  derive_reactor.stop();
  derive_reactor.join();
}

}  // namespace
}  // namespace l1test
