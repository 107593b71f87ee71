// The 46 queries through the API object against the test front: each goes out on
// the query connection (port + 1) as message 0xFFEE with its envelope and
// parameter field, ReqQryOrder byte for byte; the guards before the trading
// login and before the query connection; and the front's 0xFFEF answers
// reaching the query callbacks in order.
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "orderapi/wire/order_wire_meta.h"
#include "orderapi/oe_fixture.h"
#include "support/oe_golden.h"
#include "support/oe_query_table.h"

using namespace oetest;
using namespace ZIVOZUVUVERU;
using velotest::FrontProcess;

namespace {

constexpr const char* kQueryRequest = R"("msg":65518)";  // 0xFFEE
const std::string kSuccessText = "\xD5\xFD\xC8\xB7";       // "正确" in GB2312

// Calls a query of the API with a structure given as bytes (the code's list is used only to call).
struct QueryCall {
  const meta::StructInfo* api;
  std::function<int(CVeloZephTraderApi*, void*, int)> call;
};

const std::map<std::string, QueryCall>& query_calls() {
  static const std::map<std::string, QueryCall> all = [] {
    std::map<std::string, QueryCall> m;
#define OETEST_QCALL(E, ...)                                                               \
  m["ReqQry" #E] = {&meta::StructMeta<CVeloZephQry##E##Field>::info,                        \
                    [](CVeloZephTraderApi* a, void* p, int rid) {                          \
                      return a->ReqQry##E(static_cast<CVeloZephQry##E##Field*>(p), rid);   \
                    }};
    VELO_QRY_PAIRS(OETEST_QCALL, OETEST_QCALL)
#undef OETEST_QCALL
    return m;
  }();
  return all;
}

void set_text(unsigned char* record, const meta::StructInfo* s, const char* member, const char* text) {
  if (const meta::MemberInfo* m = s->find(member)) std::memcpy(record + m->offset, text, std::strlen(text));
}

std::size_t occurrences(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The answer envelope QryRspInfoField.
std::string envelope_hex(int request_id, std::uint16_t field_id, int error_id, char end_flag) {
  return velotest::WireRecord("QryRspInfoField")
      .i32("RequestID", request_id)
      .u16("FieldID", field_id)
      .i32("ErrorID", error_id)
      .ch("EndFlag", end_flag)
      .hex();
}

// Sends one 0xFFEF package on the query connection: the envelope and, when given, a record.
std::string send_answer(FrontProcess& front, const std::string& envelope, std::uint16_t set_id = 0,
                        const std::string& set = "") {
  std::string fields = R"([[65282,")" + envelope + "\"]";
  if (!set.empty()) fields += ",[" + std::to_string(set_id) + ",\"" + set + "\"]";
  return front.cmd(R"({"cmd":"send","side":"query","conn":0,"flow":1,"msg":65519,"fields":)" + fields + "]}");
}

class QueryTest : public ApiTest {
 protected:
  // Connected and logged in; the query connection is up and the front has its token login
  // (so the front has also taken the client's subscription {0, 1, 0}, which would reset the
  // sequence numbers of anything the front sent before it).
  void start_logged_in(FrontProcess& front) {
    start(front);
    ASSERT_EQ(login().error_id, 0);
    ASSERT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"wait_connection","side":"query","conn":0})")));
    ASSERT_FALSE(nth_package(front, "query", 0, R"("msg":4104)").empty());
  }
};

}  // namespace

TEST_F(QueryTest, EveryQueryGoesOutOnTheQueryConnectionWithItsEnvelopeAndParameterField) {
  FrontProcess front({"--mode", "orderentry"});
  start_logged_in(front);
  ASSERT_EQ(query_calls().size(), std::size(kQueries));
  for (const QueryRow& row : kQueries) {
    alignas(16) unsigned char query[1024] = {};
    const QueryCall& q = query_calls().at(row.op);
    ASSERT_LE(q.api->size, sizeof(query));
    set_text(query, q.api, "InvestorID", "INV7");
    set_text(query, q.api, "BusinessUnitID", "BUX9");
    EXPECT_EQ(q.call(api, query, 1000 + row.slot), 0) << row.op;
  }

  const std::vector<std::string> sent = all_packages(front, "query", 0, kQueryRequest, std::size(kQueries));
  ASSERT_EQ(sent.size(), std::size(kQueries));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const QueryRow& row = kQueries[i];
    SCOPED_TRACE(row.op);
    const std::string& p = sent[i];
    EXPECT_EQ(FrontProcess::get_int(p, "flow"), 1);
    EXPECT_EQ(FrontProcess::get_int(p, "seq"), static_cast<long long>(i) + 2);  // after the token login
    EXPECT_EQ(FrontProcess::get_int(p, "body_length"), 32 + row.size);
    // The envelope {RequestID, QueryID, padding}, then the parameter field with its id and size.
    std::string envelope(8, '\0');
    put_value<int>(envelope, 0, 1000 + row.slot);
    put_value<std::uint16_t>(envelope, 4, row.param);
    const std::string fields = FrontProcess::get(p, "fields");
    const std::string head = "65281:" + hex(envelope.data(), 8) + "," + std::to_string(row.param) + ":";
    ASSERT_EQ(fields.substr(0, head.size()), head);
    const std::vector<unsigned char> param = unhex(fields.substr(head.size()));
    EXPECT_EQ(param.size(), row.size);
    // The business unit is sent nowhere; the investor also in its place where one is replaced.
    const std::string text(param.begin(), param.end());
    const bool has_investor = query_calls().at(row.op).api->find("InvestorID") != nullptr;
    EXPECT_EQ(occurrences(text, "INV7"), row.replaced ? 2u : has_investor ? 1u : 0u);
    EXPECT_EQ(occurrences(text, "BUX9"), 0u);
  }
  // Nothing went out on the trading connection.
  EXPECT_EQ(FrontProcess::get_int(front.cmd(R"({"cmd":"packages","conn":0,"msg":65518})"), "count"), 0);
}

TEST_F(QueryTest, QueryOrderGoldenBytesAsTheFrontRecordsThem) {
  FrontProcess front({"--mode", "orderentry"});
  start_logged_in(front);
  CVeloZephQryOrderField query = golden_query_order();
  ASSERT_EQ(api->ReqQryOrder(&query, 7), 0);
  const std::string sent = nth_package(front, "query", 0, kQueryRequest);
  const std::string golden = golden_query_order_package(7, 2);  // sequence 2: after the token login
  EXPECT_EQ(FrontProcess::get(sent, "raw"), hex(golden.data(), golden.size()));
}

TEST_F(QueryTest, RefusedBeforeTheTradingLoginAndBeforeTheQueryConnectionWithNothingWritten) {
  FrontProcess front({"--mode", "orderentry"});
  ASSERT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"refuse","side":"query"})")));
  start(front);
  CVeloZephQryExchangeField exchange{};
  CVeloZephQryOrderField order = golden_query_order();
  EXPECT_EQ(api->ReqQryExchange(&exchange, 1), -1);  // connected, not logged in
  EXPECT_EQ(api->ReqQryOrder(&order, 1), -1);

  // Logged in, but the query front refuses: the login is reported after the bounded wait.
  ASSERT_EQ(login().error_id, 0);
  ASSERT_TRUE(api->logged_in());
  EXPECT_EQ(api->ReqQryExchange(&exchange, 2), -1);
  EXPECT_EQ(api->ReqQryOrder(&order, 2), -1);

  // The query front accepts again: the session's retry connects and logs in.
  ASSERT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"accept","side":"query"})")));
  ASSERT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"wait_connection","side":"query","conn":0})")));
  // Refused (and not sent) until the query session has logged in again.
  ASSERT_TRUE(velotest::wait_until([&] { return api->ReqQryOrder(&order, 3) == 0; },
                                   "a query accepted after the query session's retry"));
  // The connection carries the token login, then that one query: none of the refused ones.
  const std::vector<std::string> data = all_packages(front, "query", 0, R"("kind":"data")", 2);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(FrontProcess::get_int(data[0], "msg"), 0x1008);
  EXPECT_EQ(FrontProcess::get(data[1], "raw"), hex(golden_query_order_package(3, 2).data(), 196));
  // A marker query behind them: nothing else went out in between.
  ASSERT_EQ(api->ReqQryExchange(&exchange, 4), 0);
  const std::vector<std::string> all = all_packages(front, "query", 0, R"("kind":"data")", 3);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(FrontProcess::get_int(all[2], "msg"), 0xFFEE);
  EXPECT_EQ(FrontProcess::get_int(front.cmd(R"({"cmd":"packages","side":"query","conn":0})"), "count"), 3);
  EXPECT_EQ(FrontProcess::get_int(front.cmd(R"({"cmd":"packages","conn":0,"msg":65518})"), "count"), 0);
}

TEST_F(QueryTest, AnswersReachTheQueryCallbacksInOrder) {
  FrontProcess front({"--mode", "orderentry"});
  start_logged_in(front);
  CVeloZephQryTradingAccountField accounts{};
  ASSERT_EQ(api->ReqQryTradingAccount(&accounts, 9), 0);
  CVeloZephQryOrderField orders{};
  ASSERT_EQ(api->ReqQryOrder(&orders, 10), 0);

  // Two records and the end for request 9, then an error for request 10.
  const velotest::WireRecord first =
      velotest::WireRecord("QrySearchTradingAccountSet").text("ACCOUNTID", "ACC1").f64("USEFULMONEY", 1234.5);
  const velotest::WireRecord second =
      velotest::WireRecord("QrySearchTradingAccountSet").text("ACCOUNTID", "ACC2").ch("ACCOUNTTYPE", '1');
  ASSERT_TRUE(FrontProcess::ok(send_answer(front, envelope_hex(9, 0x1040, 0, '0'), 0x1040, first.hex())));
  ASSERT_TRUE(FrontProcess::ok(send_answer(front, envelope_hex(9, 0x1040, 0, '1'), 0x1040, second.hex())));
  ASSERT_TRUE(FrontProcess::ok(send_answer(front, envelope_hex(9, 0x1040, 0, '3'))));
  ASSERT_TRUE(FrontProcess::ok(send_answer(front, envelope_hex(10, 0x1036, 310, '3'))));
  ASSERT_EQ(spi.wait("OnRspQryOrder").name, "OnRspQryOrder");

  std::vector<Call> answers;
  for (const Call& c : spi.calls())
    if (c.name.rfind("OnRspQry", 0) == 0) answers.push_back(c);
  ASSERT_EQ(answers.size(), 4u);
  struct Expected {
    const char* name;
    int request_id;
    bool record, last;
    int error_id;
    std::string text;
  };
  const Expected expected[] = {
      {"OnRspQryTradingAccount", 9, true, false, 0, kSuccessText},
      {"OnRspQryTradingAccount", 9, true, false, 0, kSuccessText},
      {"OnRspQryTradingAccount", 9, false, true, 0, kSuccessText},
      {"OnRspQryOrder", 10, false, true, 310, "QXL:\xC3\xDC\xC2\xEB\xB2\xBB\xD5\xFD\xC8\xB7"},  // QXL:密码不正确
  };
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].name, expected[i].name);
    EXPECT_EQ(answers[i].request_id, expected[i].request_id);
    EXPECT_EQ(!answers[i].data.empty(), expected[i].record);
    EXPECT_EQ(answers[i].last, expected[i].last);
    EXPECT_EQ(answers[i].error_id, expected[i].error_id);
    EXPECT_EQ(answers[i].error_msg, expected[i].text);
    EXPECT_NE(answers[i].thread, std::this_thread::get_id());
  }
  EXPECT_STREQ(answers[0].as<CVeloZephTradingAccountField>().AccountID, "ACC1");
  EXPECT_EQ(answers[0].as<CVeloZephTradingAccountField>().UsefulMoney, 1234.5);
  EXPECT_STREQ(answers[1].as<CVeloZephTradingAccountField>().AccountID, "ACC2");
  EXPECT_EQ(answers[1].as<CVeloZephTradingAccountField>().AccountType, '1');
}
