// The order-entry API object against the test front: connection events,
// reconnection and front rotation, the request guard, name servers, the
// connection-information request and the object's life cycle.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <string_view>
#include <thread>

#include "orderapi/oe_fixture.h"
#include "platform/adapters.h"

using namespace oetest;
using namespace ZIVOZUVUVERU;
using velotest::FrontProcess;

namespace {

// Return codes of every request: slot 9, the 19 trading requests of the
// list (the logout last, as it ends the login) and the 46 queries.
std::vector<int> request_codes(CVeloZephTraderApi* api) {
  std::vector<int> codes{api->ReqGetConnectionInfo(1)};
#define OETEST_CALL(Op, MessageId, WireField, Struct)  \
  if (std::string_view(#Op) != "ReqUserLogout") {        \
    Struct request{};                                    \
    codes.push_back(api->Op(&request, 2));               \
  }
  VELO_TRADER_REQUESTS(OETEST_CALL, OETEST_CALL)
#undef OETEST_CALL
#define OETEST_QUERY(E, ...)                      \
  {                                               \
    CVeloZephQry##E##Field query{};               \
    codes.push_back(api->ReqQry##E(&query, 3));   \
  }
  VELO_QRY_PAIRS(OETEST_QUERY, OETEST_QUERY)
#undef OETEST_QUERY
  CVeloZephUserLogoutField logout{};
  codes.push_back(api->ReqUserLogout(&logout, 4));
  return codes;
}

// What request_codes gives when only slots 9 and 10 pass (connected, not logged in).
std::vector<int> connected_codes() {
  std::vector<int> codes(66, -1);
  codes[0] = codes[1] = 0;
  return codes;
}

}  // namespace

TEST(TraderApiStatic, VersionAndFlowPath) {
  EXPECT_STREQ(CVeloZephTraderApi::GetApiVersion(), "4.0.3_20220222.17:32:44");
  const std::string long_path(255, 'p');
  const std::string longest(254, 'q');
  struct Case {
    const char* given;
    std::string path;
  };
  const Case cases[] = {{nullptr, "./"},           {"", "./"},
                        {"flows", "flows/"},       {"flows/", "flows/"},
                        {long_path.c_str(), "./"}, {longest.c_str(), longest + "/"}};
  for (const Case& c : cases) {
    auto* api = static_cast<CVeloZephTraderApiImpl*>(CVeloZephTraderApi::CreateZephTraderApi(c.given, false));
    EXPECT_EQ(std::string(api->flow_path()), c.path);
    // Before Init: every request refused, Release only frees.
    for (int code : request_codes(api)) EXPECT_EQ(code, -1);
    api->Init();  // nothing registered: starts nothing
    EXPECT_EQ(api->user_session(), nullptr);
    api->Release();
  }
}

TEST_F(ApiTest, ConnectLoseReconnectAndGuardedRequests) {
  FrontProcess front({"--mode", "orderentry"});
  ASSERT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"login","answer":false})")));
  make_api();
  api->RegisterFront(address(front.port()).c_str());
  for (int code : request_codes(api)) EXPECT_EQ(code, -1) << "before Init";
  api->Init();
  api->Init();  // a second Init changes nothing
  expect_connection(front, 0);
  const Call connected = spi.wait("OnFrontConnected");
  ASSERT_EQ(connected.name, "OnFrontConnected");
  EXPECT_NE(connected.thread, std::this_thread::get_id());
  EXPECT_EQ(request_codes(api), connected_codes()) << "connected, not logged in";
  ASSERT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"login","answer":true})")));
  EXPECT_EQ(login().error_id, 0);
  ASSERT_TRUE(api->logged_in());
  EXPECT_EQ(request_codes(api), std::vector<int>(66, 0)) << "logged in";

  // The front closes: -15 (or -5 when a send of the API's, such as the flows'
  // subscription that follows the login, meets the peer's reset before the
  // end of the stream is read), requests refused again, a new connection
  // within 1.5 s of the disconnection (both as the API's thread reported them).
  ASSERT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"close","conn":0})")));
  const Call lost = spi.wait("OnFrontDisconnected");
  EXPECT_TRUE(lost.reason == -15 || lost.reason == -5) << "reason " << lost.reason;
  EXPECT_FALSE(api->logged_in());
  EXPECT_EQ(request_codes(api), connected_codes()) << "after the disconnection";
  const Call again = spi.wait("OnFrontConnected", 2);
  ASSERT_EQ(again.name, "OnFrontConnected");
  EXPECT_TRUE(velotest::within_promise(again.at - lost.at, 1.5, 0));
  expect_connection(front, 1);
  EXPECT_EQ(spi.count("OnFrontConnected"), 2);
  EXPECT_EQ(spi.count("OnFrontDisconnected"), 1);
}

TEST_F(ApiTest, RotationMovesBothSessionsToTheNextFrontAfterTheRetry) {
  FrontProcess refusing({"--mode", "orderentry"});
  FrontProcess accepting({"--mode", "orderentry"});
  ASSERT_TRUE(FrontProcess::ok(refusing.cmd(R"({"cmd":"refuse"})")));
  make_api();
  api->RegisterFront((address(refusing.port()) + "," + address(accepting.port())).c_str());
  ASSERT_EQ(api->front_count(), 2);
  // The first attempt, made inside Init, fails unreported; the retry 1.5 s
  // later fails and moves on: to the connection as the API's thread reported
  // it, at least the promise from the start of the call, at most its bound
  // from the call's end (Init's own work, slow on a loaded machine, is no part
  // of the promise; so slow, the retry can even connect before Init returns).
  const double called = velotest::monotonic_s();
  api->Init();
  const double returned = velotest::monotonic_s();
  const Call connected = spi.wait("OnFrontConnected", 1);
  ASSERT_EQ(connected.name, "OnFrontConnected");
  EXPECT_GE(connected.at - called, 0.8 * 1.5);
  EXPECT_TRUE(velotest::within_promise(std::max(0.0, connected.at - returned), 1.5, 0));
  expect_connection(accepting, 0);
  EXPECT_EQ(spi.count("OnFrontDisconnected"), 0);  // a front change reports nothing
  EXPECT_EQ(api->query_session()->port(), accepting.port() + 1);
  EXPECT_EQ(api->query_session()->host(), "127.0.0.1");

  // B goes away and A comes back: the rotation wraps around to A.
  ASSERT_TRUE(FrontProcess::ok(refusing.cmd(R"({"cmd":"accept"})")));
  ASSERT_TRUE(FrontProcess::ok(accepting.cmd(R"({"cmd":"refuse"})")));
  ASSERT_TRUE(FrontProcess::ok(accepting.cmd(R"({"cmd":"close","conn":0})")));
  EXPECT_EQ(spi.wait("OnFrontDisconnected").reason, -15);
  EXPECT_EQ(spi.wait("OnFrontConnected", 2).name, "OnFrontConnected");
  expect_connection(refusing, 0);
  EXPECT_EQ(api->query_session()->port(), refusing.port() + 1);
}

TEST_F(ApiTest, NameServerAnswerGivesTheFront) {
  FrontProcess front({"--mode", "orderentry"});
  FrontProcess names({"--mode", "nameserver", "--ns-address", address(front.port())});
  FrontProcess unreachable({"--mode", "nameserver"});
  ASSERT_TRUE(FrontProcess::ok(unreachable.cmd(R"({"cmd":"refuse"})")));
  make_api();
  CVeloZephFensUserInfoField info{};
  info.FensVer = 1;
  std::strcpy(info.UserID, "user01");
  api->RegisterFensUserInfo(&info);
  // The first name server cannot be reached: the next attempt goes to the second.
  api->RegisterNameServer((address(unreachable.port()) + "," + address(names.port())).c_str());
  api->Init();
  EXPECT_EQ(spi.wait("OnFrontConnected", 1).name, "OnFrontConnected");
  expect_connection(front, 0);
  const std::string login = names.cmd(R"({"cmd":"wait_login"})");
  EXPECT_EQ(FrontProcess::get(login, "UserID"), "user01");
  ASSERT_EQ(api->front_count(), 1);
  EXPECT_EQ(std::string(api->front(0)), address(front.port()));
}

TEST_F(ApiTest, MalformedNameServerAnswersAndFrontListsRegisterNothing) {
  // One API per malformed answer kind, all waiting at once.
  const char* kinds[] = {"no_nul", "node_overrun", "not_address", "short_body"};
  std::vector<std::unique_ptr<FrontProcess>> servers;
  std::vector<CVeloZephTraderApiImpl*> apis;
  for (const char* kind : kinds) {
    servers.push_back(std::make_unique<FrontProcess>(
        std::vector<std::string>{"--mode", "nameserver", "--ns-answer", kind, "--ns-address", "tcp://127.0.0.1:1"}));
    auto* one = static_cast<CVeloZephTraderApiImpl*>(CVeloZephTraderApi::CreateZephTraderApi(dir.path.c_str(), false));
    one->RegisterSpi(&spi);
    one->RegisterNameServer(address(servers.back()->port()).c_str());
    // Long and malformed front lists: nothing usable is registered.
    const std::string garbage(3000, ',');
    one->RegisterFront(garbage.c_str());
    one->RegisterFront("tcp://127.0.0.1:65535,tcp://x,:::,tcp://127.0.0.1:0123456789012345678901234567890");
    EXPECT_EQ(one->front_count(), 0);
    one->Init();
    apis.push_back(one);
  }
  for (auto& server : servers) {
    server->cmd(R"({"cmd":"wait_connection"})");
    const std::string reply = server->cmd(R"({"cmd":"wait_login"})");
    EXPECT_TRUE(FrontProcess::ok(reply)) << reply;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a front that must not be registered
  for (auto* one : apis) {
    EXPECT_EQ(one->front_count(), 0);
    EXPECT_EQ(one->user_session(), nullptr);
    one->Release();
  }
  EXPECT_EQ(spi.count("OnFrontConnected"), 0);
}

TEST_F(ApiTest, ConnectionInfoCarriesLocalAddressPortAndMac) {
  FrontProcess front({"--mode", "orderentry"});
  make_api();
  api->RegisterFront(address(front.port()).c_str());
  api->Init();
  expect_connection(front, 0);
  spi.wait("OnFrontConnected");
  ASSERT_EQ(api->ReqGetConnectionInfo(77), 0);
  const std::string package = nth_package(front, "trading", 0, R"("flow":1,"msg":4096)");
  ASSERT_FALSE(package.empty());
  const std::string fields = FrontProcess::get(package, "fields");
  ASSERT_EQ(fields.substr(0, 2), "6:");  // field 0x0006
  const std::vector<unsigned char> data = unhex(fields.substr(2));
  ASSERT_EQ(data.size(), 68u);
  int rid, port, outer_port;
  std::memcpy(&rid, &data[0], 4);
  std::memcpy(&port, &data[20], 4);
  std::memcpy(&outer_port, &data[40], 4);
  EXPECT_EQ(rid, 77);
  EXPECT_STREQ(reinterpret_cast<const char*>(&data[4]), "127.0.0.1");
  // The port of the connection the request went on, as the front saw it (the socket itself
  // belongs to the session's thread).
  const std::string accepted = front.cmd(R"({"cmd":"wait_connection","conn":0})");
  EXPECT_EQ(port, FrontProcess::get_int(accepted, "peer_port")) << accepted;
  EXPECT_GT(port, 0);
  EXPECT_EQ(data[24], 0);
  EXPECT_EQ(outer_port, 0);
  // No adapter owns 127.0.0.1 (loopback is left out): the last adapter's MAC.
  VeloBase::plat::Adapter adapters[16];
  const int count = VeloBase::plat::list_adapters(adapters, 16);
  char mac[21] = {};
  if (count > 0) {
    const std::uint8_t* m = adapters[count - 1].mac;
    std::snprintf(mac, sizeof(mac), "%02X-%02X-%02X-%02X-%02X-%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
  }
  EXPECT_STREQ(reinterpret_cast<const char*>(&data[44]), mac);
  for (std::size_t i = 44 + std::strlen(mac); i < 68; ++i) EXPECT_EQ(data[i], 0) << i;
}

TEST_F(ApiTest, LifecycleJoinReleaseAndCallbacksThatReleaseOrJoin) {
  FrontProcess front({"--mode", "orderentry"});
  make_api();
  api->RegisterFront(address(front.port()).c_str());
  // From inside a callback, Release is refused and Join returns -1 instead of waiting for ever.
  std::atomic<int> join_inside{1};
  spi.on_call = [&](const std::string& name) {
    if (name != "OnFrontConnected") return;
    api->Release();
    join_inside = api->Join();
  };
  api->Init();
  velotest::must_happen([&] { return join_inside.load() != 1; }, "Join inside a callback to return");
  ASSERT_EQ(spi.wait("OnFrontConnected").name, "OnFrontConnected");
  EXPECT_EQ(join_inside.load(), -1);
  ASSERT_NE(api->user_session(), nullptr);  // still alive
  spi.on_call = nullptr;

  // Join on this thread returns 0 once another thread has released the object: released only
  // once the Join has begun (a Join called after Release would read freed memory).
  std::atomic<bool> entered{false}, joined{false};
  api->lifetime().set_entering_probe([&] { entered.store(true); });
  std::thread releaser([&] {
    velotest::must_happen([&] { return entered.load(); }, "Join to begin");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time for a Join that must not return yet
    EXPECT_FALSE(joined.load());
    api->Release();
  });
  EXPECT_EQ(velotest::bounded_join(api, "Join to return once another thread released the object"), 0);
  joined = true;
  releaser.join();
  api = nullptr;
  // Release closed the connection itself (every thread of the object is joined): nobody
  // was told of it.
  const std::string closed = front.cmd(R"({"cmd":"wait_closed","conn":0})");
  EXPECT_EQ(FrontProcess::get(closed, "by_peer"), "true") << closed;
  EXPECT_EQ(spi.count("OnFrontDisconnected"), 0);
}

// Release called on another thread while a callback runs waits for the callback, which may
// still send requests meanwhile; once Release has returned no callback runs any more.
TEST_F(ApiTest, ReleaseFromAnotherThreadWhileACallbackRuns) {
  FrontProcess front({"--mode", "orderentry"});
  std::atomic<bool> release_called{false}, release_returned{false}, returned_inside{false};
  std::atomic<int> calls_after_release{0}, entered{0}, insert_code{-9}, query_code{-9};
  spi.on_call = [&](const std::string& name) {
    if (release_returned.load()) ++calls_after_release;
    if (name != "OnRtnOrder" || entered.fetch_add(1) != 0) return;
    EXPECT_TRUE(velotest::wait_until([&] { return release_called.load(); }, "Release to be called"));
    // Lets Release get under way on its thread; what follows holds however far it got.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CVeloZephInputOrderField order{};
    insert_code = api->ReqOrderInsert(&order, 9);
    CVeloZephQryExchangeField exchange{};
    query_code = api->ReqQryExchange(&exchange, 10);
    returned_inside = release_returned.load();
  };
  make_api();
  api->SubscribePrivateTopic(VELO_TERT_RESTART);
  api->RegisterFront(address(front.port()).c_str());
  api->Init();
  ASSERT_EQ(spi.wait("OnFrontConnected").name, "OnFrontConnected");
  ASSERT_EQ(login().error_id, 0);
  expect_connection(front, 0, "query");
  for (int i = 0; i < 20; ++i) publish_order(front, "P");
  ASSERT_TRUE(velotest::wait_until([&] { return entered.load() != 0; }, "the first OnRtnOrder"));
  ASSERT_EQ(entered.load(), 1);

  std::thread releaser([&] {
    release_called = true;
    api->Release();
    release_returned = true;
  });
  // A hung Release would leave the test waiting for ever.
  velotest::must_happen([&] { return release_returned.load(); }, "Release to return");
  releaser.join();
  api = nullptr;
  EXPECT_FALSE(returned_inside.load()) << "Release returned while the callback ran";
  EXPECT_EQ(insert_code.load(), 0);
  EXPECT_EQ(query_code.load(), 0);
  EXPECT_EQ(calls_after_release.load(), 0);
}

// An event queued when Release begins is served before Release's own step takes the object off
// its reactor (that step is queued behind it): it reaches no callback.
TEST_F(ApiTest, AnEventQueuedWhenReleaseBeginsReachesNoCallback) {
  FrontProcess front({"--mode", "orderentry"});
  // The API thread is held in OnFrontConnected while the loss is queued behind it and Release begins.
  hold_in("OnFrontConnected");
  make_api();
  api->RegisterFront(address(front.port()).c_str());
  api->Init();
  expect_connection(front, 0);
  ASSERT_TRUE(wait_held());
  close_and_see_it(front);

  std::atomic<bool> release_returned{false};
  std::thread releaser([&] {
    api->Release();
    release_returned = true;
  });
  // Release waits for the held callback: the object is alive until it goes.
  velotest::must_happen([&] { return api->lifetime().releasing(); }, "Release to begin");
  let_go();
  velotest::must_happen([&] { return release_returned.load(); }, "Release to return");
  releaser.join();
  api = nullptr;
  std::vector<std::string> names;
  for (const Call& call : spi.calls()) names.push_back(call.name);
  EXPECT_EQ(names, std::vector<std::string>{"OnFrontConnected"});
}
