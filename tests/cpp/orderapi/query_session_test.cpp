// The query session on its own: it connects only when started, logs in with
// the token it was started with, ignores a second start, and a stop ends the
// connection for good until the next start.
#include <chrono>
#include <thread>

#include "orderapi/wire/order_wire_meta.h"
#include "orderapi/oe_fixture.h"
#include "orderapi/request_encoders.h"
#include "reactor/channelreactor.h"

using namespace oetest;
using namespace ZIVOZUVUVERU;
using velotest::FrontProcess;

namespace {

wire::ZephQryUserLoginField token_of(int front_id, int session_id, const char* user) {
  wire::ZephQryUserLoginField token{};
  token.FrontID = front_id;
  token.SessionID = session_id;
  std::strcpy(token.UserID, user);
  return token;
}

// The same token as the front should receive it.
std::string token_hex(int front_id, int session_id, const char* user) {
  return velotest::WireRecord("ZephQryUserLoginField")
      .i32("FrontID", front_id)
      .i32("SessionID", session_id)
      .text("UserID", user)
      .hex();
}

// The token the query front's connection `conn` received in its nth login.
std::string received_token(FrontProcess& front, int conn, int nth = 1) {
  const std::string fields = FrontProcess::get(nth_package(front, "query", conn, R"("msg":4104)", nth), "fields");
  return fields.size() > 5 ? fields.substr(5) : fields;
}

}  // namespace

TEST(QuerySession, StartsOnceStopsAndStartsAgainWithTheNewToken) {
  FrontProcess front({"--mode", "orderentry"});
  const int query_port = static_cast<int>(FrontProcess::get_int(front.ready_line(), "query_port"));
  VeloBase::ChannelReactor reactor(nullptr, 150);
  reactor.start();
  auto* session = new QryApiSession(&reactor, "127.0.0.2", query_port, false);
  session->change_address("127.0.0.1", query_port);  // stored for the next connection
  CVeloZephQryExchangeField exchange{};
  auto query = [&] {
    return session->query([&](VeloBase::ZephFlowWriter& w) { return encode::ReqQryExchange(w, exchange, 1); });
  };
  EXPECT_EQ(query(), -1);

  const auto first = token_of(7, 4242, "trader9");
  const auto second = token_of(8, 5353, "other");
  session->start(&first);
  session->start(&second);  // ignored: already started
  ASSERT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"wait_connection","side":"query","conn":0})")));
  // The first connection is the started one: it carries the first token, and it is the only one.
  EXPECT_EQ(received_token(front, 0), token_hex(7, 4242, "trader9"));
  EXPECT_EQ(FrontProcess::get_int(front.cmd(R"({"cmd":"status","side":"query"})"), "connections"), 1);
  ASSERT_TRUE(velotest::wait_until([&] { return session->logged_in(); }, "the query session's login"));
  EXPECT_EQ(query(), 0);

  session->stop();
  EXPECT_FALSE(session->logged_in());
  EXPECT_EQ(query(), -1);
  EXPECT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"wait_closed","side":"query","conn":0})")));
  session->stop();  // stopping again changes nothing
  session->start(&second);
  ASSERT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"wait_connection","side":"query","conn":1})")));
  EXPECT_EQ(received_token(front, 1), token_hex(8, 5353, "other"));

  struct Deleter : VeloBase::Handler {
    QryApiSession* session;
    int handle_event(VeloBase::Event*, void*) override {
      delete session;
      return 0;
    }
  } deleter;
  deleter.session = session;
  reactor.post_event_sync(TRADER_EVENT_DELETE_QUERY_SESSION, nullptr, &deleter);  // on its own reactor
  reactor.stop();
  reactor.join();
}
