// The UDP unicast feed of mode '1' against the test front's level-2 role, whose feed listens on
// 127.0.0.1 at the front's own port: registration after each login and its repetition until
// acknowledged, the sender filter, delivery of packets and single records, truncated datagrams,
// and the feed following the front when a connection attempt fails.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "level2api/VeloZephLev2MdApiImpl.h"
#include "platform/socket.h"
#include "support/front_process.h"
#include "support/recorder.h"

using namespace VELOLEV2API;
using velotest::FrontProcess;

namespace {

struct Got {
  char kind = 0;
  std::string security;
  double last_price = 0;
  bool bid_null = true, ask_null = true;
  std::vector<int> bids, asks;
};

class Spi : public CVeloZephLev2MdSpi, public velotest::Recorder {
 public:
  void OnFrontConnected() override { add([&] { ++connected; }); }
  void OnRspUserLogin(CVeloZephRspUserLoginField*, CVeloZephRspInfoField* info, int, bool) override {
    add([&] { logins.push_back(info->ErrorID); });
  }
  void OnRtnMarketData(CVeloZephLev2MarketDataField* md, int nb, int* bv, int na, int* av) override {
    Got g{'M', md->SecurityID, md->LastPrice, bv == nullptr, av == nullptr, {}, {}};
    for (int i = 0; bv != nullptr && i < nb && i < 50; ++i) g.bids.push_back(bv[i]);
    for (int i = 0; av != nullptr && i < na && i < 50; ++i) g.asks.push_back(av[i]);
    add([&] { got.push_back(g); });
  }
  void OnRtnIndex(CVeloZephLev2IndexField* index) override {
    Got g{'I', index->SecurityID, 0, true, true, {}, {}};
    add([&] { got.push_back(g); });
  }

  int connected = 0;
  std::vector<int> logins;
  std::vector<Got> got;
};

std::string hexof(const std::vector<std::uint8_t>& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : bytes) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

struct Registration {
  std::string hex;
  double at = 0;  // seconds after the first
  int client_port = 0;
};

// A mode '1' API object logged in to a level-2 test front.
struct Feed {
  FrontProcess front{{"--mode", "level2"}};
  Spi spi;
  CVeloZephLev2MdApiImpl* api = nullptr;

  Feed() {
    api = static_cast<CVeloZephLev2MdApiImpl*>(CVeloZephLev2MdApi::CreateZephLev2MdApi('1', false));
    api->RegisterSpi(&spi);
  }
  ~Feed() { api->Release(); }

  void add_front(int port) {
    std::string address = "tcp://127.0.0.1:" + std::to_string(port);
    api->RegisterFront(address.data());
  }
  void login(int session_id, int expected_logins = 1) {
    ASSERT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"l2login","session_id":)" + std::to_string(session_id) + "}")));
    CVeloZephReqUserLoginField req{};
    ASSERT_EQ(api->ReqUserLogin(&req, 1), 0);
    ASSERT_TRUE(spi.wait([&] { return static_cast<int>(spi.logins.size()) == expected_logins; }));
  }
  void start(int session_id) {
    add_front(front.port());
    api->Init();
    ASSERT_TRUE(spi.wait([&] { return spi.connected == 1; }));
    login(session_id);
  }
  std::vector<Registration> registrations() {
    const std::string reply = front.cmd(R"({"cmd":"udp","action":"state"})");
    // Each registration is an item ["hex",seconds,port] of the reply.
    std::vector<Registration> out;
    for (std::size_t at = reply.find("[\""); at != std::string::npos; at = reply.find("[\"", at + 1)) {
      std::size_t end = at + 2;
      const auto run = [&](const char* allowed) {
        const std::size_t from = end;
        end = reply.find_first_not_of(allowed, from);
        if (end == std::string::npos) end = reply.size();
        return reply.substr(from, end - from);
      };
      const auto then = [&](std::string_view text) {
        if (reply.compare(end, text.size(), text) != 0) return false;
        end += text.size();
        return true;
      };
      const std::string hex = run("0123456789abcdef");
      if (hex.empty() || !then("\",")) continue;
      const std::string seconds = run("0123456789.");
      if (seconds.empty() || !then(",")) continue;
      const std::string port = run("0123456789");
      if (port.empty() || !then("]")) continue;
      out.push_back({hex, std::stod(seconds), std::stoi(port)});
      at = end - 1;
    }
    return out;
  }
  // Waits (bounded) until the front has seen n registrations; the test fails when it does not.
  std::vector<Registration> wait_registrations(std::size_t n, int ms = velotest::hang_guard_ms()) {
    std::vector<Registration> r;
    EXPECT_TRUE(velotest::wait_until([&] { return (r = registrations()).size() >= n; },
                                     std::to_string(n) + " registrations at the front", ms, 20));
    return r;
  }
  void send(const std::vector<std::uint8_t>& bytes, int count = 1, bool other = false) {
    ASSERT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"udp","action":"send","hex":")" + hexof(bytes) +
                                           R"(","count":)" + std::to_string(count) +
                                           R"(,"other":)" + (other ? "true" : "false") + "}")));
  }
};

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_le(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
template <class T>
void put_record(std::vector<std::uint8_t>& out, const T& record) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
  out.insert(out.end(), p, p + sizeof record);
}

// A market-data packet: the snapshot, then each volume list as one record; the length words
// follow in reverse order.
std::vector<std::uint8_t> market_data_packet(const char* security, const std::vector<std::vector<int>>& lists) {
  CVeloZephLev2MarketDataField md{};
  std::strcpy(md.SecurityID, security);
  md.ExchangeID = '1';
  std::vector<std::uint8_t> out;
  put_be32(out, 0x30000005u);
  put_record(out, md);
  std::vector<int> lengths{static_cast<int>(sizeof md)};
  for (const auto& list : lists) {
    put_le(out, static_cast<std::uint32_t>(list.size()), 4);
    for (int v : list) put_le(out, static_cast<std::uint32_t>(v), 4);
    lengths.push_back(4 + 4 * static_cast<int>(list.size()));
  }
  for (auto it = lengths.rbegin(); it != lengths.rend(); ++it) put_le(out, static_cast<std::uint32_t>(*it), 2);
  return out;
}

std::vector<std::uint8_t> index_datagram(const char* security, std::size_t pad_to = 0) {
  CVeloZephLev2IndexField index{};
  std::strcpy(index.SecurityID, security);
  std::vector<std::uint8_t> out;
  put_be32(out, 0x03000006u);
  put_record(out, index);
  if (out.size() < pad_to) out.resize(pad_to, 0);
  return out;
}

TEST(UdpFeed, RegistersAfterEachLoginAndRepeatsUntilAcknowledged) {
  Feed f;
  ASSERT_NO_FATAL_FAILURE(f.start(5));
  // At once, then on the 2-second resend timer (which runs from the session's start).
  auto r = f.wait_registrations(3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].hex, "30000001000000050400");
  EXPECT_EQ(r[1].hex, r[0].hex);
  EXPECT_EQ(r[2].hex, r[0].hex);
  // The timer keeps its own beat: a late first resend brings the second closer, but the
  // second comes a whole interval after the first registration at least.
  EXPECT_TRUE(velotest::within_promise(r[1].at, 2.0, 0));
  EXPECT_TRUE(velotest::within_promise(r[2].at, 4.0, 1.6));
  EXPECT_EQ(r[0].client_port, f.api->udp_session()->local_port());

  // Acknowledged: no more repetitions.
  ASSERT_TRUE(FrontProcess::ok(f.front.cmd(R"({"cmd":"udp","action":"ack"})")));
  // Nothing is recorded when the acknowledgement arrives: look at the session itself.
  ASSERT_TRUE(velotest::wait_until([&] { return f.api->udp_session()->acknowledged(); }, "the acknowledgement"));
  const std::size_t acked = f.registrations().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // longer than the resend timer: nothing more comes
  EXPECT_EQ(f.registrations().size(), acked);

  // A new login: its own registration, repeated again until acknowledged (a lost datagram must
  // not leave the feed silent).
  ASSERT_NO_FATAL_FAILURE(f.login(9, 2));
  r = f.wait_registrations(acked + 2);
  ASSERT_EQ(r.size(), acked + 2);
  EXPECT_EQ(r[acked].hex, "30000001000000090400");
  EXPECT_EQ(r[acked + 1].hex, "30000001000000090400");
}

TEST(UdpFeed, SessionIdZeroIsSentOnce) {
  Feed f;
  ASSERT_NO_FATAL_FAILURE(f.start(0));
  auto r = f.wait_registrations(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].hex, "30000001000000000400");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // longer than the resend timer: nothing more comes
  EXPECT_EQ(f.registrations().size(), 1u);
}

TEST(UdpFeed, DeliversDatagramsFromTheFrontOnly) {
  Feed f;
  ASSERT_NO_FATAL_FAILURE(f.start(5));
  ASSERT_EQ(f.wait_registrations(1).size(), 1u);

  f.send(index_datagram("000001"), 1, /*other=*/true);                      // another port: dropped
  f.send(index_datagram("000002", 2000));                                   // truncated: dropped
  f.send(market_data_packet("600000", {{100, 200}, {300}}));                // both lists
  f.send(market_data_packet("600001", {}));                                 // record only
  f.send(index_datagram("000003", 1400));                                   // padding after the record
  char raw[31] = "600002";
  raw[29] = '~';
  CVeloZephLev2MarketDataField md{};
  std::memcpy(md.SecurityID, raw, sizeof md.SecurityID);
  md.LastPrice = 123456.0;  // a raw record's value, which the unicast feed hands on as it is
  {
    std::vector<std::uint8_t> out;
    put_be32(out, 0x30000005u);
    put_record(out, md);
    put_le(out, sizeof md, 2);
    f.send(out);                                                            // raw, unconverted
  }
  f.send(index_datagram("000010"), 10);                                     // ten at once
  ASSERT_TRUE(f.spi.wait([&] { return f.spi.got.size() >= 14; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time for a datagram that must be dropped

  f.spi.locked([&] {
    ASSERT_EQ(f.spi.got.size(), 14u);
    const Got& both = f.spi.got[0];
    EXPECT_EQ(both.kind, 'M');
    EXPECT_EQ(both.security, "600000");
    EXPECT_EQ(both.bids, (std::vector<int>{100, 200}));
    EXPECT_EQ(both.asks, (std::vector<int>{300}));
    EXPECT_EQ(f.spi.got[1].security, "600001");
    EXPECT_TRUE(f.spi.got[1].bid_null && f.spi.got[1].ask_null);
    EXPECT_EQ(f.spi.got[2].security, "000003");
    EXPECT_EQ(f.spi.got[3].security, "600002");
    EXPECT_EQ(f.spi.got[3].last_price, 123456.0);
    for (std::size_t i = 4; i < 14; ++i) EXPECT_EQ(f.spi.got[i].security, "000010");
  });
}

TEST(UdpFeed, FollowsTheFrontAfterAFailedConnect) {
  Feed f;
  // A port with nothing behind it first, then the live front.
  VeloBase::plat::SocketHandle closed = VeloBase::plat::tcp_socket();
  ASSERT_EQ(VeloBase::plat::bind_socket(closed, {0x7f000001u, 0}), 0);
  VeloBase::plat::Ipv4Endpoint dead{};
  ASSERT_TRUE(VeloBase::plat::local_endpoint(closed, dead));
  f.add_front(dead.port);
  f.add_front(f.front.port());
  f.api->Init();
  ASSERT_TRUE(f.spi.wait([&] { return f.spi.connected == 1; }));
  VeloBase::plat::close_socket(closed);
  ASSERT_NO_FATAL_FAILURE(f.login(7));
  auto r = f.wait_registrations(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].hex, "30000001000000070400");
  EXPECT_EQ(r[0].client_port, f.api->udp_session()->local_port());
}

// The feed's socket cannot be made (no descriptor left while Init runs): the set-up error is
// printed and the process goes on. The feed stays without a socket, so it sends nothing, while
// the TCP session connects and logs in as usual and Release ends everything.
TEST(UdpFeed, ASocketThatCannotBeMadeLeavesTheProcessAndTheTcpSessionRunning) {
  Feed f;
  f.add_front(f.front.port());
  testing::internal::CaptureStderr();
  const int lowest_free = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none_left = saved;
  none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
  f.api->Init();  // makes the feed's socket at once; the TCP session connects on its timer
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("RuntimeError:UDPSession CANNOT BIND RANDOM ADDRESS in line"), std::string::npos) << printed;
  ASSERT_NE(f.api->udp_session(), nullptr);
  EXPECT_EQ(f.api->udp_session()->local_port(), 0);
  ASSERT_TRUE(f.spi.wait([&] { return f.spi.connected == 1; }, 8000));
  ASSERT_NO_FATAL_FAILURE(f.login(5));
  EXPECT_EQ(f.api->udp_session()->register_session(5), -1);
  EXPECT_EQ(f.api->udp_session()->send("\x30\0\0\x01", 4), -1);
  // With no socket the feed has nothing to wait for: its reactor rests in its idle wait instead
  // of taking a whole processor. Over 50 passes only the resend timer, every 2 seconds, may
  // make one busy (and a pass counted between the two counters' reads, at each end).
  VeloBase::Reactor* reactor = f.api->udp_reactor();
  ASSERT_NE(reactor, nullptr);
  const std::uint64_t passes = reactor->pass_count();
  const std::uint64_t idle = reactor->idle_wait_count();
  ASSERT_TRUE(velotest::wait_until([&] { return reactor->pass_count() >= passes + 50; },
                                   "50 passes of the feed's reactor"));
  const std::uint64_t passed = reactor->pass_count() - passes;
  const std::uint64_t rested = reactor->idle_wait_count() - idle;
  EXPECT_GE(rested + 3, passed) << rested << " of " << passed << " passes ended in the idle wait";
}

}  // namespace
