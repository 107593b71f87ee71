// Login and logout against the test front: the query session's token login on
// port + 1, the state the answers leave, the private and public flows with
// their resume files, disconnections of either connection, and answers and
// pushes reaching their callbacks.
#include <atomic>
#include <chrono>
#include <thread>

#include "orderapi/oe_fixture.h"

using namespace oetest;
using namespace ZIVOZUVUVERU;
using velotest::FrontProcess;

namespace {

std::string publish_status(FrontProcess& front, char status) {
  const velotest::WireRecord field = velotest::WireRecord("ZephMarketStatusField").ch("MarketStatus", status);
  return front.cmd(R"({"cmd":"publish","flow":3,"msg":16391,"fields":[)" + field.front_field() + "]}");
}

// The token of the n-th query login (0x1008) on the query front's connection.
velotest::WireRecord query_token(FrontProcess& front, int conn, int nth = 1) {
  front.cmd(R"({"cmd":"wait_connection","side":"query","conn":)" + std::to_string(conn) + R"(})");
  const std::string fields = FrontProcess::get(nth_package(front, "query", conn, R"("msg":4104)", nth), "fields");
  EXPECT_EQ(fields.substr(0, 5), "4441:");  // field 0x1159
  const auto data = unhex(fields.substr(fields.empty() ? 0 : 5));
  return velotest::WireRecord("ZephQryUserLoginField", std::string(data.begin(), data.end()));
}

// The start count of the n-th announcement {0, flow, S} on a trading connection.
int announced_start(FrontProcess& front, int conn, int flow, int nth) {
  const std::string package =
      nth_package(front, "trading", conn, R"("kind":"control","flow":)" + std::to_string(flow), nth);
  return package.empty() ? -100 : static_cast<int>(FrontProcess::get_int(package, "seq"));
}

class LoginTest : public ApiTest {
 protected:
  // A new API on the flow directory with the flows subscribed as given (-1:
  // not subscribed), connected and logged in.
  void run_logged_in(FrontProcess& front, int private_type, int public_type = -1) {
    make_api();
    if (private_type >= 0) api->SubscribePrivateTopic(static_cast<VELO_TE_RESUME_TYPE>(private_type));
    if (public_type >= 0) api->SubscribePublicTopic(static_cast<VELO_TE_RESUME_TYPE>(public_type));
    api->RegisterFront(address(front.port()).c_str());
    api->Init();
    spi.wait("OnFrontConnected");
    login();
  }
};

}  // namespace

TEST_F(LoginTest, SuccessfulLoginLogsTheQuerySessionInBeforeReporting) {
  FrontProcess front({"--mode", "orderentry"});
  ASSERT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"login","front_id":7,"session_id":4242,"user_id":"trader9"})")));
  std::atomic<int> inside_insert{-9}, inside_query{-9};
  std::atomic<bool> query_ready{false};
  spi.on_call = [&](const std::string& name) {
    if (name != "OnRspUserLogin") return;
    query_ready = api->query_session()->logged_in();
    CVeloZephInputOrderField order{};
    inside_insert = api->ReqOrderInsert(&order, 5);
    CVeloZephQryExchangeField exchange{};
    inside_query = api->ReqQryExchange(&exchange, 6);
  };
  start(front);
  const Call answer = login(11);
  ASSERT_EQ(answer.name, "OnRspUserLogin");
  EXPECT_EQ(answer.request_id, 11);
  EXPECT_EQ(answer.error_id, 0);
  EXPECT_EQ(answer.as<CVeloZephRspUserLoginField>().FrontID, 7);
  EXPECT_TRUE(query_ready.load());
  EXPECT_EQ(inside_insert.load(), 0);
  EXPECT_EQ(inside_query.load(), 0);
  const velotest::WireRecord token = query_token(front, 0);
  EXPECT_EQ(token.get_i32("FrontID"), 7);
  EXPECT_EQ(token.get_i32("SessionID"), 4242);
  EXPECT_EQ(token.get_text("UserID"), "trader9");
  // The query made inside the callback went out on the query connection, after its login.
  EXPECT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"wait_packages","side":"query","conn":0,"msg":65518})")));
  // The order went out on the trading connection.
  EXPECT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"wait_packages","conn":0,"msg":8192})")));
  // Its answer on the query connection reaches the query callback.
  const velotest::WireRecord end =
      velotest::WireRecord("QryRspInfoField").i32("RequestID", 6).u16("FieldID", 0x1002).ch("EndFlag", '3');
  EXPECT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"send","side":"query","conn":0,"flow":1,"msg":65519,"fields":[)" +
                                         end.front_field() + "]}")));
  const Call qry = spi.wait("OnRspQryExchange");
  EXPECT_EQ(qry.request_id, 6);
  EXPECT_TRUE(qry.last);
  EXPECT_TRUE(qry.data.empty());

  // An answer with a request id and a push reach their callbacks.
  EXPECT_TRUE(FrontProcess::ok(send_order_answer(front, 42, '\0', "", 31, "refused")));
  const Call rsp = spi.wait("OnRspOrderInsert");
  EXPECT_EQ(rsp.request_id, 42);
  EXPECT_EQ(rsp.error_id, 31);
  EXPECT_EQ(rsp.error_msg, "refused");
  EXPECT_STREQ(rsp.as<CVeloZephInputOrderField>().BusinessUnitID, "");

  // Logout: state cleared, requests refused, the query connection closed.
  CVeloZephUserLogoutField logout{};
  ASSERT_EQ(api->ReqUserLogout(&logout, 12), 0);
  EXPECT_EQ(spi.wait("OnRspUserLogout").request_id, 12);
  EXPECT_FALSE(api->logged_in());
  CVeloZephInputOrderField again{};
  EXPECT_EQ(api->ReqOrderInsert(&again, 13), -1);
  EXPECT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"wait_closed","side":"query","conn":0})")));
}

TEST_F(LoginTest, TheFlowsSubscribedAtTheLoginAreAskedForBeforeAnOrderSentAfterIt) {
  // Asked for at once rather than by the next subscription tick (up to a
  // second later): the first returns of an order sent right after the login
  // are not held back.
  FrontProcess front({"--mode", "orderentry"});
  run_logged_in(front, VELO_TERT_RESUME, VELO_TERT_QUICK);
  CVeloZephInputOrderField order{};
  ASSERT_EQ(api->ReqOrderInsert(&order, 5), 0);
  const long long insert = FrontProcess::get_int(nth_package(front, "trading", 0, R"("msg":8192)"), "index");
  for (const int flow : {2, 3}) {
    const std::string asked = nth_package(front, "trading", 0, R"("kind":"control","flow":)" + std::to_string(flow));
    ASSERT_FALSE(asked.empty()) << "flow " << flow;
    EXPECT_LT(FrontProcess::get_int(asked, "index"), insert) << "flow " << flow;
  }
}

TEST_F(LoginTest, RefusedLoginChangesNothing) {
  FrontProcess front({"--mode", "orderentry"});
  ASSERT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"login","error_id":310,"error_msg":"bad password"})")));
  make_api();
  api->SubscribePrivateTopic(VELO_TERT_RESUME);
  api->SubscribePublicTopic(VELO_TERT_RESUME);
  api->RegisterFront(address(front.port()).c_str());
  api->Init();
  spi.wait("OnFrontConnected");
  const Call answer = login(3);
  EXPECT_EQ(answer.error_id, 310);
  EXPECT_EQ(answer.error_msg, "bad password");
  EXPECT_FALSE(api->logged_in());
  CVeloZephInputOrderField order{};
  EXPECT_EQ(api->ReqOrderInsert(&order, 4), -1);
  CVeloZephQryExchangeField exchange{};
  EXPECT_EQ(api->ReqQryExchange(&exchange, 5), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a subscription would be announced by now
  EXPECT_EQ(FrontProcess::get_int(front.cmd(R"({"cmd":"status","side":"query"})"), "connections"), 0);
  EXPECT_EQ(FrontProcess::get(front.cmd(R"({"cmd":"subscriptions","conn":0})"), "flows"), "1:0");
  EXPECT_TRUE(dir.read("private.flow").empty());
  EXPECT_TRUE(dir.read("public.flow").empty());
}

TEST_F(LoginTest, ResumeFilesStartTheFlowsWhereTheLastRunStopped) {
  FrontProcess front({"--mode", "orderentry"});
  for (const char* id : {"1", "2", "3"}) ASSERT_TRUE(FrontProcess::ok(publish_order(front, id)));
  ASSERT_TRUE(FrontProcess::ok(publish_status(front, '1')));
  ASSERT_TRUE(FrontProcess::ok(publish_status(front, '2')));

  // First run: RESUME without a file starts the private flow at 0, QUICK the public one at the front's count.
  run_logged_in(front, VELO_TERT_RESUME, VELO_TERT_QUICK);
  EXPECT_EQ(announced_start(front, 0, 2, 1), 0);
  EXPECT_EQ(announced_start(front, 0, 3, 1), 2);
  ASSERT_EQ(spi.wait("OnRtnOrder", 3).name, "OnRtnOrder");
  EXPECT_STREQ(spi.wait("OnRtnOrder", 3).as<CVeloZephOrderField>().OrderSysID, "3");
  EXPECT_STREQ(spi.wait("OnRtnOrder", 1).as<CVeloZephOrderField>().BusinessUnitID, "");
  publish_status(front, '3');
  publish_order(front, "4");
  publish_order(front, "5");
  EXPECT_EQ(spi.wait("OnRtnMarketStatus").as<CVeloZephMarketStatusField>().MarketStatus, '3');
  spi.wait("OnRtnOrder", 5);
  EXPECT_EQ(dir.read_when("private.flow", resume_bytes("20240102", 5)), resume_bytes("20240102", 5));  // flushed while open
  EXPECT_EQ(dir.read_when("public.flow", resume_bytes("20240102", 3)), resume_bytes("20240102", 3));
  EXPECT_EQ(spi.count("OnRtnOrder"), 5);
  EXPECT_EQ(spi.count("OnRtnMarketStatus"), 1);
  release();

  // Second run, same day: after package 5, nothing delivered twice.
  for (const char* id : {"6", "7", "8"}) publish_order(front, id);
  spi.clear();
  run_logged_in(front, VELO_TERT_RESUME);
  EXPECT_EQ(announced_start(front, 1, 2, 1), 5);
  EXPECT_STREQ(spi.wait("OnRtnOrder", 3).as<CVeloZephOrderField>().OrderSysID, "8");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time for a push that must not come
  EXPECT_EQ(spi.count("OnRtnOrder"), 3);
  EXPECT_EQ(dir.read_when("private.flow", resume_bytes("20240102", 8)), resume_bytes("20240102", 8));

  // Logins after a logout, each announcing the start its resume type gives.
  struct Step {
    VELO_TE_RESUME_TYPE type;
    const char* day;
    int start;
    int delivered;
  };
  const Step steps[] = {
      {VELO_TERT_RESUME, "20240102", 8, 0},   // the same day again: nothing twice
      {VELO_TERT_RESTART, "20240102", 0, 8},  // from the start, the file overwritten
      {VELO_TERT_QUICK, "20240102", 8, 0},    // the front's count
      {VELO_TERT_RESUME, "20240103", 0, 8},   // a new day starts at 0
      {VELO_TERT_RESTART, "20240103", 0, 8},  // the same start: the flow emptied all the same
      {VELO_TERT_RESUME, "20240104", 0, 8},   // another new day at the same start: emptied too
  };
  int logins = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "type " << step.type << " on " << step.day);
    CVeloZephUserLogoutField logout{};
    ASSERT_EQ(api->ReqUserLogout(&logout, 1), 0);
    EXPECT_EQ(spi.wait("OnRspUserLogout").name, "OnRspUserLogout");
    front.cmd(std::string(R"({"cmd":"login","trading_day":")") + step.day + "\"}");
    api->SubscribePrivateTopic(step.type);
    spi.clear();
    login(1, 1);
    ++logins;
    EXPECT_EQ(announced_start(front, 1, 2, logins), step.start);
    if (step.delivered > 0) spi.wait("OnRtnOrder", step.delivered);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time for a push that must not come
    EXPECT_EQ(spi.count("OnRtnOrder"), step.delivered);
    if (step.delivered > 0) {
      EXPECT_EQ(dir.read_when("private.flow", resume_bytes(step.day, 8)), resume_bytes(step.day, 8));
    }
  }
}

TEST_F(LoginTest, DisconnectionsOfEitherConnection) {
  FrontProcess front({"--mode", "orderentry"});
  publish_order(front, "1");
  run_logged_in(front, VELO_TERT_RESUME);
  EXPECT_EQ(query_token(front, 0).get_i32("SessionID"), 100);
  EXPECT_STREQ(spi.wait("OnRtnOrder").as<CVeloZephOrderField>().OrderSysID, "1");

  // The query connection lost alone reconnects by itself and logs in with the same token.
  ASSERT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"close","side":"query","conn":0})")));
  expect_connection(front, 1, "query");
  EXPECT_EQ(query_token(front, 1).get_i32("SessionID"), 100);
  EXPECT_TRUE(api->logged_in());
  EXPECT_EQ(spi.count("OnFrontDisconnected"), 0);

  // The trading connection lost: the client closes the query connection, requests are refused.
  ASSERT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"close","conn":0})")));
  EXPECT_EQ(spi.wait("OnFrontDisconnected").reason, -15);
  const std::string closed = front.cmd(R"({"cmd":"wait_closed","side":"query","conn":1})");
  EXPECT_EQ(FrontProcess::get(closed, "by_peer"), "true") << closed;
  CVeloZephQryExchangeField exchange{};
  EXPECT_EQ(api->ReqQryExchange(&exchange, 1), -1);
  // Reconnection and a new login: the query login carries the new token.
  expect_connection(front, 1);
  spi.wait("OnFrontConnected", 2);
  EXPECT_EQ(login(2, 2).error_id, 0);
  expect_connection(front, 2, "query");
  EXPECT_EQ(query_token(front, 2).get_i32("SessionID"), 101);
  EXPECT_EQ(api->ReqQryExchange(&exchange, 1), 0);
  // The private flow goes on after the package handled before: nothing twice.
  publish_order(front, "2");
  EXPECT_STREQ(spi.wait("OnRtnOrder", 2).as<CVeloZephOrderField>().OrderSysID, "2");
  // A marker push behind it: nothing came twice in between.
  publish_order(front, "3");
  EXPECT_STREQ(spi.wait("OnRtnOrder", 3).as<CVeloZephOrderField>().OrderSysID, "3");
  EXPECT_EQ(spi.count("OnRtnOrder"), 3);
  EXPECT_EQ(dir.read_when("private.flow", resume_bytes("20240102", 3)), resume_bytes("20240102", 3));
}

TEST_F(LoginTest, WhatTheConnectionDeliveredBeforeItWasLostComesBeforeTheLoss) {
  FrontProcess front({"--mode", "orderentry"});
  // The API thread is held in the first OnFrontConnected while the login is answered and the
  // connection lost, so that the loss is queued behind an answer not yet read.
  hold_in("OnFrontConnected");
  make_api();
  api->RegisterFront(address(front.port()).c_str());
  api->Init();
  ASSERT_TRUE(wait_held());
  VeloBase::ZephFlow* answers = api->user_session()->response_flow();
  CVeloZephReqUserLoginField req{};
  std::strcpy(req.LogInAccount, "user01");
  ASSERT_EQ(api->ReqUserLogin(&req, 7), 0);
  ASSERT_TRUE(velotest::wait_until([&] { return answers->newest_generation()->count() >= 1; },
                                    "the login answer in the response flow"));
  close_and_see_it(front);
  let_go();

  EXPECT_EQ(spi.wait("OnFrontDisconnected").reason, -15);
  // Up to the loss (the reconnection may follow before the calls are read on a loaded machine).
  std::vector<std::string> names;
  for (const Call& call : spi.calls()) {
    names.push_back(call.name);
    if (call.name == "OnFrontDisconnected") break;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"OnFrontConnected", "OnRspUserLogin", "OnFrontDisconnected"}));
  EXPECT_FALSE(api->logged_in());
  CVeloZephInputOrderField order{};
  EXPECT_EQ(api->ReqOrderInsert(&order, 8), -1);
}

TEST_F(LoginTest, EachPassReadsAtMostAHundredPackagesOfAFlow) {
  FrontProcess front({"--mode", "orderentry"});
  publish_order(front, "0");  // the push that holds the API thread (below)
  // The first push holds the API thread until everything else has arrived.
  hold_in("OnRtnOrder");
  run_logged_in(front, VELO_TERT_RESUME);
  ASSERT_EQ(announced_start(front, 0, 2, 1), 0);
  ASSERT_TRUE(wait_held());
  for (int i = 1; i < 250; ++i) publish_order(front, std::to_string(i).c_str());
  send_order_answer(front, 9);
  // The answer follows the pushes on the same connection: once it is in the response flow
  // (behind the login answer), every push before it has arrived too.
  VeloBase::ZephFlow* answers = api->user_session()->response_flow();
  ASSERT_TRUE(velotest::wait_until([&] { return answers->newest_generation()->count() >= 2; },
                                    "the order answer in the response flow"));
  ASSERT_EQ(answers->newest_generation()->count(), 2);
  let_go();
  spi.wait("OnRtnOrder", 250);
  ASSERT_EQ(spi.wait("OnRspOrderInsert").request_id, 9);
  // Pass 1 read pushes 1 to 100; pass 2 the answer first, then pushes 101 to 200; pass 3 the rest.
  int pushes_before_answer = 0;
  for (const Call& call : spi.calls()) {
    if (call.name == "OnRspOrderInsert") break;
    pushes_before_answer += call.name == "OnRtnOrder";
  }
  EXPECT_EQ(pushes_before_answer, 100);
}

TEST_F(LoginTest, AtALossTheDrainGivesEachFlowItsPassOfAHundredInTurn) {
  FrontProcess front({"--mode", "orderentry"});
  // The API thread is held in a query answer, the last flow of a poll, so that the pushes
  // and the loss all wait for it: the next step is the loss, which drains the flows.
  hold_in("OnRspQryTradingAccount");
  run_logged_in(front, VELO_TERT_RESUME, VELO_TERT_RESUME);
  ASSERT_EQ(announced_start(front, 0, 2, 1), 0);
  ASSERT_EQ(announced_start(front, 0, 3, 1), 0);
  // The query answer goes out once the front has the query login (whose subscription would
  // reset the sequence numbers of anything sent before it). The flows are announced at the
  // login, so the query connection may not be there yet.
  ASSERT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"wait_connection","side":"query","conn":0})")));
  ASSERT_FALSE(nth_package(front, "query", 0, R"("msg":4104)").empty());
  const std::string end_of_answer = velotest::WireRecord("QryRspInfoField")
                                        .i32("RequestID", 3)
                                        .u16("FieldID", 0x1040)
                                        .ch("EndFlag", '3')
                                        .hex();
  ASSERT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"send","side":"query","conn":0,"flow":1,"msg":65519,"fields":[[65282,")" +
                                         end_of_answer + "\"]]}")));
  ASSERT_TRUE(wait_held());

  for (int i = 0; i < 150; ++i) {
    publish_status(front, '2');
    publish_order(front, std::to_string(i).c_str());
  }
  send_order_answer(front, 9);
  // The answer follows the pushes on the same connection: once it is in the response flow
  // (behind the login answer), every push before it has arrived too.
  VeloBase::ZephFlow* answers = api->user_session()->response_flow();
  ASSERT_TRUE(velotest::wait_until([&] { return answers->newest_generation()->count() >= 2; },
                                    "the order answer in the response flow"));
  close_and_see_it(front);
  let_go();

  ASSERT_EQ(spi.wait("OnFrontDisconnected").reason, -15);
  // The calls from the query answer to the loss, as runs of one name: in each round the
  // response flow, the public flow and the private flow in turn, each up to a hundred.
  std::string runs, last;
  int length = 0;
  bool after_answer = false;
  for (const Call& call : spi.calls()) {
    if (!after_answer) {
      after_answer = call.name == "OnRspQryTradingAccount";
      continue;
    }
    if (call.name != last && length > 0) runs += last + " x" + std::to_string(length) + ", ";
    length = call.name == last ? length + 1 : 1;
    last = call.name;
    if (call.name == "OnFrontDisconnected") break;
  }
  runs += last + " x" + std::to_string(length);
  EXPECT_EQ(runs,
            "OnRspOrderInsert x1, OnRtnMarketStatus x100, OnRtnOrder x100, OnRtnMarketStatus x50, OnRtnOrder x50, "
            "OnFrontDisconnected x1");
}

TEST_F(LoginTest, ScrambledRequestsAndAnUnwritableFlowPath) {
  FrontProcess front({"--mode", "orderentry"});
  publish_order(front, "1");
  api = static_cast<CVeloZephTraderApiImpl*>(CVeloZephTraderApi::CreateZephTraderApi("/nonexistent/flows", true));
  api->RegisterSpi(&spi);
  api->SubscribePrivateTopic(VELO_TERT_RESUME);
  api->RegisterFront(address(front.port()).c_str());
  api->Init();
  spi.wait("OnFrontConnected");
  EXPECT_EQ(login().error_id, 0);  // the login itself is scrambled: the front read it
  EXPECT_EQ(FrontProcess::get(nth_package(front, "trading", 0, R"("msg":4098)"), "scrambled"), "true");
  // No resume file can be written there: the flow starts at 0 and pushes still arrive.
  EXPECT_EQ(announced_start(front, 0, 2, 1), 0);
  EXPECT_STREQ(spi.wait("OnRtnOrder").as<CVeloZephOrderField>().OrderSysID, "1");
}

TEST_F(LoginTest, RateLimitsFromTheAnswersAndTheLatencyReport) {
  FrontProcess front({"--mode", "orderentry"});
  ASSERT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"login","insert_flux":1,"action_flux":2})")));
  run_logged_in(front, -1);
  CVeloZephInputOrderField order{};
  CVeloZephInputOrderActionField action{};
  EXPECT_EQ(api->ReqOrderInsert(&order, 1), 0);
  EXPECT_EQ(api->ReqOrderInsert(&order, 2), -2);
  EXPECT_EQ(api->ReqOrderAction(&action, 3), 0);
  EXPECT_EQ(api->ReqOrderAction(&action, 4), 0);
  EXPECT_EQ(api->ReqOrderAction(&action, 5), -2);

  // The front answers the order, then changes the insert limit and asks for the report.
  send_order_answer(front, 1, '1', "S1");
  ASSERT_EQ(spi.wait("OnRspOrderInsert").request_id, 1);
  const velotest::WireRecord flux = velotest::WireRecord("ZephNtfCommFluxChangedField").i32("OrderInsertCommFlux", 3);
  front.cmd(R"({"cmd":"send","conn":0,"flow":1,"msg":4149,"fields":[)" + flux.front_field() + "]}");
  front.cmd(R"({"cmd":"send","conn":0,"flow":1,"msg":4150,"fields":[)" + flux.front_field() + "]}");
  const std::string row = nth_package(front, "trading", 0, R"("msg":4151)");
  ASSERT_FALSE(row.empty());
  const std::string fields = FrontProcess::get(row, "fields");
  ASSERT_EQ(fields.substr(0, 4), "285:");  // field 0x011d
  const auto data = unhex(fields.substr(4));
  ASSERT_EQ(data.size(), 36u);
  const velotest::WireRecord index("ZephApiIndexField", std::string(data.begin(), data.end()));
  EXPECT_EQ(index.get_ch("ExchangeID"), '1');
  EXPECT_EQ(index.get_text("OrderSysID"), "S1");
  // The report row follows the requests in the request flow: the refused ones were never written.
  EXPECT_EQ(FrontProcess::get_int(front.cmd(R"({"cmd":"packages","conn":0,"msg":8192})"), "count"), 1);
  EXPECT_EQ(FrontProcess::get_int(front.cmd(R"({"cmd":"packages","conn":0,"msg":8196})"), "count"), 2);
  // A fresh window under the new limit of 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the limit's own second passes
  int codes[4];
  for (int& code : codes) code = api->ReqOrderInsert(&order, 6);
  EXPECT_EQ(codes[0], 0);
  EXPECT_EQ(codes[1], 0);
  EXPECT_EQ(codes[2], 0);
  EXPECT_EQ(codes[3], -2);
}

TEST_F(LoginTest, AFlowCountAtTheLastIndexIsRefusedWithAReasonNotWrapped) {
  FrontProcess front({"--mode", "orderentry"});
  ASSERT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"login","private_count":2147483647})")));
  run_logged_in(front, VELO_TERT_QUICK);
  EXPECT_EQ(announced_start(front, 0, 2, 1), 2147483647);
  // The next push would be number 2^31: the flow cannot hold it.
  const velotest::WireRecord order = velotest::WireRecord("ZephOrderField").text("OrderSysID", "1").ch("OrderStatus", '3');
  ASSERT_TRUE(FrontProcess::ok(front.cmd(
      R"({"cmd":"send","conn":0,"flow":2,"seq":2147483648,"msg":8194,"fields":[)" + order.front_field() + "]}")));
  EXPECT_EQ(spi.wait("OnFrontDisconnected").reason, VeloBase::DISCONNECT_FLOW_FULL);
  EXPECT_EQ(spi.count("OnRtnOrder"), 0);
}
