// The level-1 API over TCP against the test front in its level-1 role: the login and the
// requests as exact packages, answers and pushes reaching the callbacks, connection events,
// front rotation.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "level1api/front_support.h"
#include "level1api/VeloZephXMdApiImpl.h"
#include "net/adaptermac.h"
#include "support/loopback.h"

namespace l1test {
namespace {

struct Session {
  explicit Session(char md = '0', char derive = '0') : front({"--mode", "level1"}) {
    api = CVeloZephXMdApi::CreateZephXMdApi(md, derive);
    api->RegisterSpi(&spi);
    api->RegisterFront(address(front.port()).c_str());
    api->Init();
    EXPECT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"wait_connection"})")));
    EXPECT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"wait_subscription","conn":0,"flow":1})")));
    EXPECT_TRUE(wait_for([&] { return has_line(spi, "connected"); }));
  }
  ~Session() { api->Release(); }
  void login() {
    CVeloZephReqUserLoginField login{};
    ASSERT_EQ(api->ReqUserLogin(&login, 5), 0);
    ASSERT_TRUE(wait_for([&] { return has_line(spi, "login 0 5 20240102"); }));
  }
  FrontProcess front;
  RecordingSpi spi;
  CVeloZephXMdApi* api = nullptr;
};

TEST(Lev1Tcp, LoginGoesOutWithItsDefaultsAndOpensTheGate) {
  Session s;
  CVeloZephReqUserLoginField login{};
  std::strcpy(login.LogInAccount, "acct01");
  std::strcpy(login.InterfaceProductInfo, "other");
  const CVeloZephReqUserLoginField before = login;
  char code[] = "600000";
  char* codes[] = {code};
  std::atomic<int> inside{1};  // written on the API's thread
  s.spi.on_login = [&] { inside = s.api->SubscribeMarketData(codes, 1, '1'); };
  EXPECT_EQ(s.api->SubscribeMarketData(codes, 1, '1'), -1);
  ASSERT_EQ(s.api->ReqUserLogin(&login, 77), 0);
  EXPECT_EQ(std::memcmp(&login, &before, sizeof login), 0);  // the caller's record is left as it was
  ASSERT_TRUE(wait_for([&] { return has_line(s.spi, "login 0 77 20240102"); }));
  // The subscription made inside the callback is answered: the callback has returned.
  ASSERT_TRUE(wait_for([&] { return has_line(s.spi, "sub 1 600000 0"); }));
  EXPECT_EQ(inside.load(), 0);  // the gate was open inside the callback

  const std::vector<std::string> sent = packages(s.front, 0, 0x1002, 1);
  ASSERT_EQ(sent.size(), 1u);
  const auto fields = leaves(sent[0]);
  ASSERT_EQ(fields.size(), 1u);
  ASSERT_EQ(fields[0].first, 0x1002);
  const std::string& rec = fields[0].second;  // the 736-byte record as hex
  ASSERT_EQ(rec.size(), 736u * 2);
  auto at = [&](std::size_t offset, std::size_t size) { return rec.substr(offset * 2, size * 2); };
  EXPECT_EQ(at(0, 4), "4d000000");                      // UserRequestID 77
  EXPECT_EQ(at(4, 21), hex_text("acct01", 21));         // LogInAccount
  EXPECT_EQ(at(37, 1), "30");                            // AuthMode '0'
  EXPECT_EQ(at(90, 33), hex_text("1.0.3_20220303.14:00:00", 33));
  EXPECT_EQ(at(379, 16), hex_text("127.0.0.1", 16));    // InnerIPAddress: the socket's local address
  // MacAddress: no adapter owns 127.0.0.1 (loopback is left out), so the last adapter's MAC,
  // as the other two modules send it.
  char mac[21] = {};
  VeloBase::local_adapter_mac(0x7f000001u, mac);
  EXPECT_EQ(at(411, 21), hex_text(mac, 21));
  EXPECT_EQ(at(432, 1), "30");                           // Lang '0'

  // A given InnerIPAddress passes unchanged.
  std::strcpy(login.InnerIPAddress, "10.1.2.3");
  ASSERT_EQ(s.api->ReqUserLogin(&login, 78), 0);
  const std::vector<std::string> second = packages(s.front, 0, 0x1002, 2);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(leaves(second[1])[0].second.substr(379 * 2, 32), hex_text("10.1.2.3", 16));
}

TEST(Lev1Tcp, RequestsAreExactPackages) {
  Session s;
  s.login();
  // The market status of market '1': root 0x600A and one 2-byte 0x100B leaf.
  ASSERT_EQ(s.api->SubscribeMarketStatus('1'), 0);
  const std::vector<std::string> status = packages(s.front, 0, 0x600A, 1);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(FrontProcess::get(status[0], "body"), "00000a600a000a0000010b100200020031" "00");
  EXPECT_EQ(FrontProcess::get_int(status[0], "body_length"), 18);
  ASSERT_TRUE(wait_for([&] { return has_line(s.spi, "substatus 1 0"); }));

  // Code lists: 103 codes in packages of 102 and 1 leaves; no code: one package without a leaf.
  std::vector<std::string> storage;
  for (int i = 0; i < 103; ++i) storage.push_back(std::to_string(600000 + i));
  storage[102] = std::string(31, '7');  // sent as its first 30 characters
  std::vector<char*> codes;
  for (std::string& c : storage) codes.push_back(c.data());
  ASSERT_EQ(s.api->SubscribePHMarketData(codes.data(), 103, '2'), 0);
  ASSERT_EQ(s.api->SubscribePHMarketData(codes.data(), 0, '2'), 0);
  const std::vector<std::string> ph = packages(s.front, 0, 0x3005, 3);
  ASSERT_EQ(ph.size(), 3u);
  const auto first = leaves(ph[0]), second = leaves(ph[1]), third = leaves(ph[2]);
  ASSERT_EQ(first.size(), 102u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(third.empty());
  for (const auto& [tag, data] : first) {
    EXPECT_EQ(tag, 0x100A);
    EXPECT_EQ(data.size(), 64u);
    EXPECT_EQ(data.substr(0, 2), "32");  // the exchange in every leaf
  }
  EXPECT_EQ(first[1].second, "32" + hex_text("600001", 31));
  EXPECT_EQ(second[0].second, "32" + hex_text(std::string(30, '7').c_str(), 31));

  // A special-data mirror inquiry goes out as 0x3013 with a 0x1016 leaf and the request id.
  CVeloZephInquirySpecialMarketDataField inquiry{};
  inquiry.ExchangeID = '1';
  std::strcpy(inquiry.SecurityID, "600000");
  ASSERT_EQ(s.api->ReqInquirySpecialMarketDataMirror(&inquiry, 9), 0);
  const std::vector<std::string> mirror = packages(s.front, 0, 0x3013, 1);
  ASSERT_EQ(mirror.size(), 1u);
  const auto mirror_leaves = leaves(mirror[0]);
  ASSERT_EQ(mirror_leaves.size(), 1u);
  EXPECT_EQ(mirror_leaves[0].first, 0x1016);
  EXPECT_EQ(mirror_leaves[0].second, "09000000" "31" + hex_text("600000", 31));
}

TEST(Lev1Tcp, PushesAndDerivedCodesAfterLogin) {
  Session s;
  s.login();
  wire::ZephMarketDataBaseField base{};
  base.ExchangeID = '1';
  std::strcpy(base.SecurityID, "600000");
  wire::ZephMarketDataLastMatchField last{};
  last.LastPrice = 10.5;
  const std::string sent = s.front.cmd(R"({"cmd":"send","conn":0,"flow":1,"msg":12292,"fields":[)" +
                                       front_field(base) + "," + front_field(last) + "]}");
  ASSERT_TRUE(FrontProcess::ok(sent)) << sent;
  ASSERT_TRUE(wait_for([&] { return has_line(s.spi, "md 1_600000"); }));
  EXPECT_EQ(s.spi.last_md.LastPrice, 10.5);
  // No derive session in TCP derive mode: -2; funds flow: -1.
  char code[] = "600000";
  char* codes[] = {code};
  EXPECT_EQ(s.api->SubscribeRapidMarketData(codes, 1, '1'), -2);
  EXPECT_EQ(s.api->SubscribeFundsFlowMarketData(codes, 1, '1'), -1);
}

// 250 pushes sent at once are delivered in order (the API reads at most 100 a pass).
TEST(Lev1Tcp, QueuedPushesArriveInOrder) {
  Session s;
  s.login();
  s.spi.clear();
  std::string items;
  for (int i = 0; i < 250; ++i) {
    wire::ZephPHMarketDataField ph{};
    std::snprintf(ph.SecurityID, sizeof ph.SecurityID, "%d", 100000 + i);
    items += std::string(i == 0 ? "" : ",") + R"({"flow":1,"msg":12297,"fields":[)" + front_field(ph) + "]}";
  }
  ASSERT_TRUE(FrontProcess::ok(s.front.cmd(R"({"cmd":"batch","conn":0,"packages":[)" + items + "]}")));
  ASSERT_TRUE(velotest::wait_progress([&] { return static_cast<long long>(s.spi.snapshot().size()); }, 250,
                                      "the pushes delivered"));
  const std::vector<std::string> lines = s.spi.snapshot();
  for (int i = 0; i < 250; ++i) EXPECT_EQ(lines[i], "ph " + std::to_string(100000 + i));
}

// The session's connection events become API events; a disconnection the session asked
// for itself (reason 0, when it moves to another front) becomes none.
TEST(Lev1Tcp, SessionEventsReachTheApiHandler) {
  struct Recorder : VeloBase::Handler {
    int handle_event(VeloBase::Event* event, void* param) override {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(std::to_string(event->type) + ":" + std::to_string(reinterpret_cast<intptr_t>(param)));
      return 0;
    }
    std::vector<std::string> get() {
      std::lock_guard<std::mutex> lock(mutex);
      return seen;
    }
    std::mutex mutex;
    std::vector<std::string> seen;
  } recorder;
  VeloBase::ChannelReactor md_reactor(nullptr, 150), api_reactor(nullptr, 150);
  api_reactor.start();
  {
    MdApiSession session(&recorder, &md_reactor, "", 0, &api_reactor);
    session.on_disconnected(0);
    session.on_disconnected(-15);
    session.on_connect_failed();
    session.on_connected();
    ASSERT_TRUE(wait_for([&] { return recorder.get().size() == 3; }));
  }
  EXPECT_EQ(recorder.get(), (std::vector<std::string>{"10011:-15", "10012:0", "10010:0"}));
  api_reactor.stop();
  api_reactor.join();
}

TEST(Lev1Tcp, RapidInDeriveMulticastModeWithoutGroup) {
  Session s('0', '2');
  s.login();
  char code[] = "600000";
  char* codes[] = {code};
  EXPECT_EQ(s.api->SubscribeRapidMarketData(codes, 1, '1'), -3);
  EXPECT_EQ(s.api->UnSubscribeRapidMarketData(codes, 1, '1'), -3);
}

TEST(Lev1Tcp, DisconnectionClosesTheGateAndTheSessionComesBack) {
  Session s;
  s.login();
  ASSERT_TRUE(FrontProcess::ok(s.front.cmd(R"({"cmd":"close","conn":0})")));
  ASSERT_TRUE(wait_for([&] { return has_line(s.spi, "disconnected -15"); }));
  char code[] = "600000";
  char* codes[] = {code};
  EXPECT_EQ(s.api->SubscribeMarketData(codes, 1, '1'), -1);
  // The session reconnects by itself (1.5 s) and reports it.
  ASSERT_TRUE(FrontProcess::ok(s.front.cmd(R"({"cmd":"wait_connection","conn":1})")));
  ASSERT_TRUE(wait_for([&] { return count_lines(s.spi, "connected") == 2; }));
  CVeloZephReqUserLoginField login{};
  ASSERT_EQ(s.api->ReqUserLogin(&login, 6), 0);
  ASSERT_TRUE(wait_for([&] { return has_line(s.spi, "login 0 6 20240102"); }));
  EXPECT_EQ(s.api->SubscribeMarketData(codes, 1, '1'), 0);
}

TEST(Lev1Tcp, ALoginAnsweredBeforeTheConnectionWasLostComesBeforeTheLoss) {
  FrontProcess front({"--mode", "level1"});
  RecordingSpi spi;
  // The API thread is held in the first OnFrontConnected while the login is answered and the
  // connection lost, so that the loss is queued behind an answer not yet read.
  std::atomic<bool> held{false}, go{false};
  spi.on_line = [&](const std::string& line) {
    if (line != "connected" || held.exchange(true)) return;
    EXPECT_TRUE(velotest::wait_until([&] { return go.load(); }, "the test to let the API thread go"));
  };
  auto* api = static_cast<CVeloZephMdApiImpl*>(CVeloZephXMdApi::CreateZephXMdApi('0', '0'));
  api->RegisterSpi(&spi);
  api->RegisterFront(address(front.port()).c_str());
  api->Init();
  ASSERT_TRUE(velotest::wait_until([&] { return held.load(); }, "the API thread inside OnFrontConnected"));
  VeloBase::ZephFlow* answers = api->md_session()->receive_flow();
  const int before = answers->newest_generation()->count();
  CVeloZephReqUserLoginField login{};
  ASSERT_EQ(api->ReqUserLogin(&login, 5), 0);
  ASSERT_TRUE(velotest::wait_until([&] { return answers->newest_generation()->count() > before; },
                                    "the login answer in the receive flow"));
  ASSERT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"close","conn":0})")));
  // The session marks itself unconnected after it has posted the loss.
  VeloBase::TcpZephClientSession* tcp = api->md_session()->tcp_session();
  ASSERT_TRUE(velotest::wait_until([&] { return !tcp->connected(); }, "the client to see the close"));
  go = true;

  ASSERT_TRUE(wait_for([&] { return has_line(spi, "disconnected -15"); }));
  EXPECT_EQ(spi.snapshot(), (std::vector<std::string>{"connected", "login 0 5 20240102", "disconnected -15"}));
  EXPECT_FALSE(api->logged_in());
  char code[] = "600000";
  char* codes[] = {code};
  EXPECT_EQ(api->SubscribeMarketData(codes, 1, '1'), -1);
  api->Release();
}

TEST(Lev1Tcp, FailedFrontRotatesToTheNext) {
  FrontProcess front({"--mode", "level1"});
  int refusing;
  {
    velotest::Listener listener;
    refusing = listener.port();
  }
  RecordingSpi spi;
  CVeloZephXMdApi* api = CVeloZephXMdApi::CreateZephXMdApi();
  api->RegisterSpi(&spi);
  api->RegisterFront((address(refusing) + "," + address(front.port())).c_str());
  api->Init();
  // First failure silent, the second (1.5 s later) moves the session to the next front.
  EXPECT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"wait_connection"})")));
  EXPECT_TRUE(wait_for([&] { return has_line(spi, "connected"); }));
  api->Release();
}

// Only name servers registered: the first cannot be reached, the second hands out the front,
// on which the market-data session then starts.
TEST(Lev1Tcp, NameServerAnswerGivesTheFront) {
  FrontProcess front({"--mode", "level1"});
  FrontProcess names({"--mode", "nameserver", "--ns-address", address(front.port())});
  FrontProcess unreachable({"--mode", "nameserver"});
  ASSERT_TRUE(FrontProcess::ok(unreachable.cmd(R"({"cmd":"refuse"})")));
  RecordingSpi spi;
  auto* api = static_cast<CVeloZephMdApiImpl*>(CVeloZephXMdApi::CreateZephXMdApi());
  api->RegisterSpi(&spi);
  CVeloZephFensUserInfoField info{};
  std::strcpy(info.UserID, "user01");
  api->RegisterFensUserInfo(&info);
  api->RegisterNameServer((address(unreachable.port()) + "," + address(names.port())).c_str());
  api->Init();
  EXPECT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"wait_connection"})")));
  EXPECT_TRUE(wait_for([&] { return has_line(spi, "connected"); }));
  const std::string login = names.cmd(R"({"cmd":"wait_login"})");
  EXPECT_EQ(FrontProcess::get(login, "UserID"), "user01");
  ASSERT_EQ(api->fronts().count(), 1);
  EXPECT_EQ(std::string(api->fronts().entry(0)), address(front.port()));
  api->Release();
}

}  // namespace
}  // namespace l1test
