// The level-2 TCP session against the test front in its level-2 role: what the client sends
// (flow request, heartbeats, login, logout and list packages as bytes), the answers it decodes,
// the checks of what it receives with their reasons, and reconnection.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "l2_sink.h"
#include "level2api/mdapisession.h"
#include "platform/socket.h"
#include "support/front_process.h"
#include "support/loopback.h"

using namespace VELOLEV2API;
using l2test::RecordingSink;
using l2test::unhex;
using velotest::FrontProcess;

namespace {

std::string cmd(FrontProcess& f, const std::string& json) {
  std::string reply = f.cmd(json);
  EXPECT_TRUE(FrontProcess::ok(reply)) << json << " -> " << reply;
  return reply;
}

// The raw bytes of the n-th package the front received on a connection.
std::string raw_package(FrontProcess& f, int conn, const std::string& index) {
  return unhex(FrontProcess::get(cmd(f, "{\"cmd\":\"package\",\"conn\":" + std::to_string(conn) + ",\"index\":" + index + "}"), "raw"));
}

// Indexes (comma-separated) of `count` data packages with the message id, waited for.
std::vector<std::string> wait_messages(FrontProcess& f, int conn, int msg, int count) {
  std::string r = cmd(f, "{\"cmd\":\"wait_packages\",\"conn\":" + std::to_string(conn) + ",\"count\":" +
                             std::to_string(count) + ",\"msg\":" + std::to_string(msg) + "}");
  std::vector<std::string> out;
  std::string list = FrontProcess::get(r, "indexes");
  std::size_t p = 0;
  while (p < list.size()) {
    std::size_t e = list.find(',', p);
    out.push_back(list.substr(p, e == std::string::npos ? std::string::npos : e - p));
    if (e == std::string::npos) break;
    p = e + 1;
  }
  return out;
}

std::uint32_t u32(const std::string& s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
std::uint16_t u16(const std::string& s, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, s.data() + at, 2);
  return v;
}

struct Fixture {
  FrontProcess front{{"--mode", "level2"}};
  RecordingSink sink;
  std::unique_ptr<MdApiSession> session;

  explicit Fixture(int port = -1) {
    session = std::make_unique<MdApiSession>("127.0.0.1", port < 0 ? front.port() : port, &sink);
  }
  // Starts the session and waits for connection `conn` and its OnFrontConnected.
  void connect(int conn = 0) {
    if (conn == 0) session->start();
    cmd(front, "{\"cmd\":\"wait_connection\",\"conn\":" + std::to_string(conn) + "}");
    ASSERT_TRUE(sink.wait([&] { return sink.connected > conn; }));
    // The flow request has been read by the front.
    cmd(front, "{\"cmd\":\"wait_packages\",\"conn\":" + std::to_string(conn) + ",\"kind\":\"control\"}");
  }
};

CVeloZephReqUserLoginField login_request() {
  CVeloZephReqUserLoginField r{};
  std::memset(r.LogInAccount, 'a', sizeof(r.LogInAccount));  // 21 characters, no NUL
  std::strcpy(r.Password, "secret");
  std::strcpy(r.InterfaceProductInfo, "mine");
  r.OuterPort = 777;
  return r;
}

}  // namespace

TEST(Lev2Session, ConnectsRequestsFlowOneAndSendsRequestsAsTheProtocolLaysThemOut) {
  Fixture t;
  t.connect();
  // The first bytes on the wire ask for flow 1 from 0.
  std::string raw = unhex(FrontProcess::get(cmd(t.front, "{\"cmd\":\"raw_received\",\"conn\":0}"), "hex"));
  ASSERT_GE(raw.size(), 8u);
  EXPECT_EQ(raw.substr(0, 8), std::string("\x00\x00\x01\x00\x00\x00\x00\x00", 8));

  // Login: 896 bytes, frame and fills.
  CVeloZephReqUserLoginField req = login_request();
  ASSERT_EQ(t.session->SendUserLogin(&req, 42), 0);
  std::string pkg = raw_package(t.front, 0, wait_messages(t.front, 0, 0x3100, 1).at(0));
  ASSERT_EQ(pkg.size(), 896u);
  EXPECT_EQ(pkg.substr(0, 8), std::string("\x78\x03\x01\x00\x01\x00\x00\x00", 8));
  EXPECT_EQ(pkg.substr(8, 16), std::string("\x00\x00\x00\x31\x70\x03\x70\x03\x00\x01\x07\x01\x68\x03\x68\x03", 16));
  const char* f = pkg.data() + 24;
  EXPECT_EQ(std::string(f), std::string(20, 'a'));  // cut to 20
  EXPECT_STREQ(f + 22, "secret");
  EXPECT_STREQ(f + 74, "v3.9.2");
  EXPECT_STREQ(f + 85, "qxl 4");
  EXPECT_STREQ(f + 158, "127.0.0.1");  // InnerIPAddress fell back to the local address
  EXPECT_STREQ(f + 174, "zh_cn");
  EXPECT_EQ(u32(pkg, 24 + 192), 42u);
  EXPECT_STREQ(f + 473, "127.0.0.1");  // GWInnerIPAddress
  EXPECT_STREQ(f + 489, "");           // GWOuterIPAddress
  EXPECT_EQ(f[549], '0');              // AuthMode
  EXPECT_EQ(u32(pkg, 24 + 868), 777u);
  EXPECT_EQ(std::string(f + 96), std::string(f + 452));  // MacAddress fell back to the GW MAC

  // The answer: the members the protocol carries, the others zero, the wire's request id.
  ASSERT_TRUE(t.sink.wait([&] { return !t.sink.answers.empty(); }));
  l2test::Answer login = t.sink.locked([&] { return t.sink.answers[0]; });
  EXPECT_EQ(login.kind, -2);
  EXPECT_EQ(login.request_id, 42);
  EXPECT_EQ(login.login.SessionID, 5);
  EXPECT_STREQ(login.login.TradingDay, "20240102");
  EXPECT_STREQ(login.login.MaxOrderRef, "77");
  EXPECT_EQ(login.login.PrivateFlowCount, 0);
  EXPECT_STREQ(login.login.InnerIPAddress, "");
  EXPECT_EQ(login.login.OuterPort, 0);

  // 120 codes: packages of 50, 50 and 20 codes with consecutive sequence numbers.
  std::vector<std::string> codes;
  for (int i = 0; i < 120; ++i) codes.push_back(std::to_string(600000 + i));
  std::vector<char*> ptrs;
  for (auto& c : codes) ptrs.push_back(c.data());
  EXPECT_EQ(t.session->SendSubscribe(ptrs.data(), 0, '1', 0x4300), 0);
  ASSERT_EQ(t.session->SendSubscribe(ptrs.data(), 120, '1', 0x4300), 0);
  std::vector<std::string> lists = wait_messages(t.front, 0, 0x4300, 3);
  const int sizes[] = {50, 50, 20};
  for (int i = 0; i < 3; ++i) {
    std::string p = raw_package(t.front, 0, lists.at(i));
    ASSERT_EQ(p.size(), 16u + 40u * sizes[i]);
    EXPECT_EQ(u16(p, 0), 8 + 40 * sizes[i]);
    EXPECT_EQ(u32(p, 4), 2u + i);
    EXPECT_EQ(p.substr(16, 8), std::string("\x00\x01\x36\x71\x20\x00\x20\x00", 8));
    EXPECT_EQ(p[24], '1');
    EXPECT_STREQ(p.data() + 25, codes[i * 50].c_str());
  }
  ASSERT_TRUE(velotest::wait_progress([&] { return t.sink.locked([&] { return t.sink.answers.size(); }); }, 121,
                                      "the subscription's answers"));
  l2test::Answer sub = t.sink.locked([&] { return t.sink.answers[120]; });
  EXPECT_EQ(sub.kind, 0);
  EXPECT_EQ(sub.exchange, '1');
  EXPECT_EQ(sub.security, "600119");

  // The resend order-detail list takes kind 14; logout carries UserID and the request id.
  char code[] = "000001";
  char* one[] = {code};
  ASSERT_EQ(t.session->SendSubscribe(one, 1, '2', 0x431E), 0);
  CVeloZephUserLogoutField logout{};
  std::strcpy(logout.UserID, "user01");
  ASSERT_EQ(t.session->SendUserLogout(&logout, 9), 0);
  std::string lo = raw_package(t.front, 0, wait_messages(t.front, 0, 0x3102, 1).at(0));
  ASSERT_EQ(lo.size(), 44u);
  EXPECT_EQ(lo.substr(8, 16), std::string("\x00\x00\x02\x31\x1c\x00\x1c\x00\x00\x01\x09\x01\x14\x00\x14\x00", 16));
  EXPECT_EQ(u32(lo, 40), 9u);
  ASSERT_TRUE(t.sink.wait([&] { return t.sink.answers.size() == 123; }));
  t.sink.locked([&] {
    EXPECT_EQ(t.sink.answers[121].kind, 14);
    EXPECT_EQ(t.sink.answers[122].kind, -3);
    EXPECT_EQ(t.sink.answers[122].request_id, 9);
    EXPECT_EQ(t.sink.answers[122].security, "user01");
    return 0;
  });

  // Requests every 300 ms keep the connection busy: no heartbeat between them. The sleeps
  // may stretch on a loaded machine, so each gap is measured, from the start of one request
  // to the end of the next (at least the idle time between them), and the front's stream is
  // checked between two requests whose gap and the gap before it (a heartbeat decided then
  // goes out after the request that held the connection) stayed below the idle time.
  constexpr int kBusy = 8;
  double began[kBusy], ended[kBusy];
  for (int i = 0; i < kBusy; ++i) {
    began[i] = velotest::monotonic_s();
    ASSERT_EQ(t.session->SendUserLogout(&logout, 10 + i), 0);
    ended[i] = velotest::monotonic_s();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // busy, below the idle time that sends a heartbeat
  }
  const std::vector<std::string> logouts = wait_messages(t.front, 0, 0x3102, 1 + kBusy);  // 9, then these
  ASSERT_EQ(logouts.size(), 1u + kBusy);
  std::vector<int> heartbeats;
  std::istringstream listed(
      FrontProcess::get(cmd(t.front, "{\"cmd\":\"packages\",\"conn\":0,\"kind\":\"heartbeat\"}"), "indexes"));
  for (std::string index; std::getline(listed, index, ',');) heartbeats.push_back(std::atoi(index.c_str()));
  const double idle_s = MdApiSession::kHeartbeatIntervalMicros / 1e6;
  int checked = 0;
  for (int i = 1; i + 1 < kBusy; ++i) {
    if (ended[i] - began[i - 1] >= idle_s || ended[i + 1] - began[i] >= idle_s) continue;
    ++checked;
    const int from = std::atoi(logouts[1 + i].c_str()), to = std::atoi(logouts[2 + i].c_str());
    for (int h : heartbeats) {
      EXPECT_FALSE(h > from && h < to) << "a heartbeat between requests " << 10 + i << " and " << 11 + i << ", "
                                       << ended[i + 1] - began[i] << " s apart";
    }
  }
  std::printf("%d of %d gaps between the requests below the idle time\n", checked, kBusy - 2);
  // Idle for a second: a heartbeat of 8 zero bytes follows.
  cmd(t.front, "{\"cmd\":\"wait_packages\",\"conn\":0,\"count\":1,\"kind\":\"heartbeat\",\"timeout\":4}");
  EXPECT_EQ(FrontProcess::get_int(cmd(t.front, "{\"cmd\":\"errors\",\"conn\":0}"), "count"), 0);
}

TEST(Lev2Session, ReceivedPackagesAreCheckedAndEachFaultEndsTheConnectionWithItsReason) {
  Fixture t;
  t.connect();
  // Skipped: a heartbeat and a control package of another flow. Delivered: a scrambled push,
  // and a push split into pieces of 3 bytes.
  cmd(t.front, "{\"cmd\":\"heartbeat\",\"conn\":0}");
  cmd(t.front, "{\"cmd\":\"control\",\"conn\":0,\"flow\":3,\"seq\":0}");
  cmd(t.front, "{\"cmd\":\"send\",\"conn\":0,\"flow\":1,\"msg\":\"0x430D\",\"fields\":[[29009,\"6162636465\"]],\"scramble\":true}");
  cmd(t.front, "{\"cmd\":\"batch\",\"conn\":0,\"chunk\":3,\"pause\":0.005,\"packages\":[{\"flow\":1,\"msg\":\"0x430E\",\"fields\":[[29008,\"01\"]]},{\"flow\":1,\"msg\":\"0x4999\"},{\"flow\":1,\"msg\":\"0x4300\"},{\"flow\":1,\"msg\":\"0x430F\"}]}");
  ASSERT_TRUE(t.sink.wait([&] { return t.sink.pushes.size() == 3; }));
  t.sink.locked([&] {
    EXPECT_EQ(t.sink.pushes[0].first, 0x430D);
    EXPECT_EQ(t.sink.pushes[0].second, std::string("\x00\x01\x51\x71\x05\x00\x05\x00" "abcde", 13));
    EXPECT_EQ(t.sink.pushes[1].first, 0x430E);
    EXPECT_EQ(t.sink.pushes[2].first, 0x430F);
    EXPECT_TRUE(t.sink.reasons.empty());
    return 0;
  });

  struct Case {
    const char* what;
    std::string command;  // %d: the connection
    int reason;
  };
  const Case cases[] = {
      {"control on flow 0 with a number", R"({"cmd":"control","conn":%d,"flow":0,"seq":5})", -8},
      {"body on flow 2", R"({"cmd":"malformed","conn":%d,"kind":"unsubscribed_flow","flow":2})", -6},
      {"sequence gap", R"({"cmd":"malformed","conn":%d,"kind":"seq_gap"})", -7},
      {"body of 4097 bytes", R"({"cmd":"malformed","conn":%d,"kind":"body_4097"})", -9},
      {"leaf past the root", R"({"cmd":"malformed","conn":%d,"kind":"child_overrun"})", -9},
      {"body shorter than a node", R"({"cmd":"malformed","conn":%d,"kind":"short_body"})", -9},
      {"root by reference", R"({"cmd":"malformed","conn":%d,"kind":"root_pointer"})", -11},
      {"peer closes", R"({"cmd":"close","conn":%d})", -3},
  };
  int conn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char line[256];
    std::snprintf(line, sizeof(line), c.command.c_str(), conn);
    cmd(t.front, line);
    ASSERT_TRUE(t.sink.wait([&] { return static_cast<int>(t.sink.reasons.size()) == conn + 1; }));
    EXPECT_EQ(t.sink.locked([&] { return t.sink.reasons.back(); }), c.reason);
    // A new connection within a second or two, asking for flow 1 from 0 again.
    t.connect(++conn);
    std::string raw = unhex(FrontProcess::get(cmd(t.front, "{\"cmd\":\"raw_received\",\"conn\":" + std::to_string(conn) + "}"), "hex"));
    EXPECT_EQ(raw.substr(0, 8), std::string("\x00\x00\x01\x00\x00\x00\x00\x00", 8));
  }
  // Each connection numbers its requests from 1.
  CVeloZephUserLogoutField logout{};
  ASSERT_EQ(t.session->SendUserLogout(&logout, 1), 0);
  std::string lo = raw_package(t.front, conn, wait_messages(t.front, conn, 0x3102, 1).at(0));
  EXPECT_EQ(u32(lo, 4), 1u);
}

TEST(Lev2Session, RequestsWithoutConnectionFailAndTheFirstAfterConnectingCarriesOne) {
  Fixture t;
  CVeloZephUserLogoutField logout{};
  EXPECT_EQ(t.session->SendUserLogout(&logout, 1), -1);
  char code[] = "600000";
  char* one[] = {code};
  EXPECT_EQ(t.session->SendSubscribe(one, 1, '1', 0x4300), -1);
  t.connect();
  ASSERT_EQ(t.session->SendUserLogout(&logout, 2), 0);
  std::string lo = raw_package(t.front, 0, wait_messages(t.front, 0, 0x3102, 1).at(0));
  EXPECT_EQ(u32(lo, 4), 1u);
  // Destroying a connected session reports nothing.
  t.session.reset();
  EXPECT_TRUE(t.sink.locked([&] { return t.sink.reasons.empty(); }));
}

TEST(Lev2Session, AFailedConnectReachesTheHookWhichMovesTheSessionToAnotherFront) {
  const int closed_port = velotest::closed_port();
  Fixture t(closed_port);
  const int good = t.front.port();
  t.sink.on_connect_failed = [&] { t.session->set_address("127.0.0.1", good); };
  t.session->start();
  ASSERT_TRUE(t.sink.wait([&] { return t.sink.connected == 1; }));
  EXPECT_EQ(t.sink.locked([&] { return t.sink.connect_failed; }), 1);
}

TEST(Lev2Session, ASendToAPeerThatDoesNotReadFailsInBoundedTimeInsteadOfSpinning) {
  namespace plat = VeloBase::plat;
  // A listener that never accepts nor reads: the connection completes in the backlog.
  int listener = plat::tcp_socket();
  plat::set_socket_option(listener, plat::SocketOption::receive_buffer, 4096);
  ASSERT_EQ(plat::bind_socket(listener, {0x7f000001, 0}), 0);
  ASSERT_EQ(plat::listen_socket(listener, 4), 0);
  plat::Ipv4Endpoint at;
  plat::local_endpoint(listener, at);
  RecordingSink sink;
  auto session = std::make_unique<MdApiSession>("127.0.0.1", at.port, &sink);
  session->start();
  ASSERT_TRUE(sink.wait([&] { return sink.connected == 1; }));
  std::vector<std::string> codes(50, "600000");
  std::vector<char*> ptrs;
  for (auto& c : codes) ptrs.push_back(c.data());
  // The send that finds no room waits for it, then fails: its own call is measured.
  int result = 0;
  double call_s = 0;
  for (int i = 0; i < 200000 && result == 0; ++i) {
    const double begin = velotest::monotonic_s();
    result = session->SendSubscribe(ptrs.data(), 50, '1', 0x4300);
    call_s = velotest::monotonic_s() - begin;
  }
  EXPECT_EQ(result, -5);
  EXPECT_TRUE(velotest::within_promise(call_s, MdApiSession::kSendWaitMicros / 1e6));
  ASSERT_TRUE(sink.wait([&] { return !sink.reasons.empty(); }));
  EXPECT_EQ(sink.locked([&] { return sink.reasons[0]; }), -5);
  session.reset();
  plat::close_socket(listener);
}

TEST(Lev2Session, EachConnectAttemptPrintsItsLineAboutOnceASecond) {
  namespace plat = VeloBase::plat;
  int s = plat::tcp_socket();
  plat::bind_socket(s, {0x7f000001, 0});
  plat::Ipv4Endpoint at;
  plat::local_endpoint(s, at);
  plat::close_socket(s);
  // The session runs in a child whose standard output is a pipe.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(out[1], 1);
    close(out[0]);
    const double begin = velotest::monotonic_s();
    {
      RecordingSink sink;
      MdApiSession session("127.0.0.1", at.port, &sink);
      session.start();
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the attempts' own timer is under test
    }
    // The time the session ran, as the last line: a loaded machine may stretch the sleep.
    std::printf("ran %.6f\n", velotest::monotonic_s() - begin);
    std::fflush(stdout);
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  const std::size_t ran_at = text.rfind("ran ");
  ASSERT_NE(ran_at, std::string::npos) << text;
  const double ran_s = std::strtod(text.c_str() + ran_at + 4, nullptr);
  text.erase(ran_at);
  const std::string line = "CONNECT_TIMER [127.0.0.1]:[" + std::to_string(at.port) + "]...\n";
  // Attempts at about 1 s and 2 s (the second may slip on a loaded machine), never
  // faster: one at most for each whole second the session ran.
  std::size_t lines = 0;
  for (std::size_t at_line = 0; at_line < text.size(); at_line += line.size(), ++lines) {
    ASSERT_EQ(text.compare(at_line, line.size(), line), 0) << text;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(static_cast<double>(lines), ran_s) << "in " << ran_s << " s";
}
