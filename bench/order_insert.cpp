// ReqOrderInsert through a logged-in API object: calls per second, and the time
// from the call to the package's bytes arriving at a raw loopback reader that
// stands in for the front (median and 99th percentile). The reader is a small
// in-process acceptor: it asks for the client's flow 1 with the control package
// {0, 1, 0}, answers the login, accepts the query connection on port + 1, and
// notes the arrival moment of every order by its request id.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orderapi/wire/order_wire_meta.h"
#include "net/tcpsocket.h"
#include "orderapi/VeloZephTraderApi.h"
#include "support/claimed_listener.h"
#include "zeph/zephpackage.h"

using namespace ZIVOZUVUVERU;

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

constexpr std::uint16_t kLoginRequest = 0x1002;
constexpr std::uint16_t kLoginAnswer = 0x1003;
constexpr std::uint16_t kOrderInsert = 0x2000;

// Sends all of `data`; false when the peer is gone.
bool send_all(VeloBase::TcpSocket& socket, const void* data, int size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const int n = socket.send(p, size);
    if (n > 0) {
      p += n;
      size -= n;
    } else if (n < 0 && !VeloBase::BaseSocket::is_would_block(VeloBase::BaseSocket::last_error())) {
      return false;
    }
  }
  return true;
}

// The loopback front: trading port P, query port P + 1, each claimed as the test
// fronts claim theirs (no live test's clients knock at them; the claims are renewed as
// the front closes, for clients that may still come).
class LoopbackFront {
 public:
  explicit LoopbackFront(int capacity) : m_arrivals(static_cast<std::size_t>(capacity)) {
    for (int attempt = 0; attempt < 20 && !m_query; ++attempt) {
      auto trading = std::make_unique<VeloBase::TcpSocket>();
      if (velotest::listen_claimed(*trading, "127.0.0.1", 0, 4) != nullptr) break;
      const int port = trading->local_port();
      auto query = std::make_unique<VeloBase::TcpSocket>();
      if (port >= 65535 ||
          velotest::listen_claimed(*query, "127.0.0.1", static_cast<std::uint16_t>(port + 1), 4) != nullptr) {
        velotest::renew_port_claim(static_cast<std::uint16_t>(port));
        continue;
      }
      m_trading = std::move(trading);
      m_query = std::move(query);
      m_port = port;
    }
    if (!m_query) return;
    m_threads.emplace_back([this] { serve(*m_trading, true); });
    m_threads.emplace_back([this] { serve(*m_query, false); });
  }

  ~LoopbackFront() {
    m_stop.store(true);
    for (std::thread& t : m_threads) t.join();
    if (m_query) {
      velotest::renew_port_claim(static_cast<std::uint16_t>(m_port));
      velotest::renew_port_claim(static_cast<std::uint16_t>(m_port + 1));
    }
  }

  int port() const { return m_port; }
  bool logged_in() const { return m_login_answered.load(std::memory_order_acquire); }
  // Orders received so far, and the arrival moment of the order with request id `rid`.
  int received() const { return m_received.load(std::memory_order_acquire); }
  std::int64_t arrival(int rid) const { return m_arrivals[static_cast<std::size_t>(rid)]; }
  void reset() {
    std::fill(m_arrivals.begin(), m_arrivals.end(), 0);
    m_received.store(0, std::memory_order_release);
  }

 private:
  // One connection on the listener: asks for flow 1, then reads packages until stopped.
  void serve(VeloBase::TcpSocket& listener, bool trading) {
    VeloBase::TcpSocket conn;
    while (!m_stop.load()) {
      if (listener.wait_readable(0, 50) <= 0) continue;
      const VeloBase::Socket s = listener.accept();
      if (s == VeloBase::NO_SOCKET) continue;
      conn.attach(s);
      break;
    }
    if (!conn.is_open()) return;
    conn.set_nonblocking(true);
    const VeloBase::ZephPackage::Header subscribe{0, 1, 0};
    if (!send_all(conn, &subscribe, sizeof(subscribe))) return;
    std::vector<char> buffer(1 << 20);
    std::size_t filled = 0;
    while (!m_stop.load()) {
      const int n = conn.recv(buffer.data() + filled, static_cast<int>(buffer.size() - filled));
      if (n == 0) return;  // the client closed
      if (n < 0) {
        if (!trading) conn.wait_readable(0, 50);  // only the trading side spins for exact arrival times
        continue;
      }
      const std::int64_t at = now_ns();
      filled += static_cast<std::size_t>(n);
      std::size_t used = 0;
      while (filled - used >= 8) {
        VeloBase::ZephPackage::Header h;
        std::memcpy(&h, buffer.data() + used, 8);
        if (filled - used < 8u + h.body_length) break;
        if (trading && h.body_length >= 24) on_package(conn, buffer.data() + used + 8, at);
        used += 8u + h.body_length;
      }
      std::memmove(buffer.data(), buffer.data() + used, filled - used);
      filled -= used;
    }
  }

  void on_package(VeloBase::TcpSocket& conn, const char* body, std::int64_t at) {
    std::uint16_t message;
    std::memcpy(&message, body + 2, 2);
    int rid;
    std::memcpy(&rid, body + 16, 4);  // UserRequestID leads both fields
    if (message == kOrderInsert) {
      if (rid >= 0 && static_cast<std::size_t>(rid) < m_arrivals.size()) m_arrivals[static_cast<std::size_t>(rid)] = at;
      m_received.fetch_add(1, std::memory_order_release);
    } else if (message == kLoginRequest) {
      answer_login(conn, rid);
    }
  }

  void answer_login(VeloBase::TcpSocket& conn, int rid) {
    wire::ZephRspUserLoginField login{};
    login.UserRequestID = rid;
    login.FrontID = 1;
    login.SessionID = 1;
    std::strcpy(login.TradingDay, "20240102");
    std::strcpy(login.UserID, "bench");
    wire::ZephRspInfoField info{};
    char package[1024];
    VeloBase::ZephPackage writer;
    writer.attach(package);
    writer.m_header->body_length = sizeof(package) - sizeof(VeloBase::ZephPackage::Header);
    VeloBase::ZephNode* root = writer.begin(kLoginAnswer);
    std::memcpy(root->add_field(wire::FieldMeta<wire::ZephRspUserLoginField>::info.id, sizeof(login)), &login,
                sizeof(login));
    std::memcpy(root->add_field(wire::FieldMeta<wire::ZephRspInfoField>::info.id, sizeof(info)), &info, sizeof(info));
    const int size = writer.end();
    writer.m_header->flow_id = 1;
    writer.m_header->sequence_no = 1;
    if (send_all(conn, package, size)) m_login_answered.store(true, std::memory_order_release);
  }

  std::unique_ptr<VeloBase::TcpSocket> m_trading, m_query;
  int m_port = -1;
  std::vector<std::int64_t> m_arrivals;
  std::atomic<int> m_received{0};
  std::atomic<bool> m_login_answered{false};
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

class LoginSpi : public CVeloZephTraderSpi {
 public:
  void OnRspUserLogin(CVeloZephRspUserLoginField*, CVeloZephRspInfoField* info, int) override {
    if (info != nullptr && info->ErrorID == 0) logged_in.store(true, std::memory_order_release);
  }
  std::atomic<bool> logged_in{false};
};

template <class Done>
bool wait_for(Done done, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// An API object logged in on a loopback front; `error` says what failed.
struct Session {
  explicit Session(int capacity) : front(capacity) {
    if (front.port() <= 0) {
      error = "no pair of loopback ports P, P + 1 free of a live claim";
      return;
    }
    api = CVeloZephTraderApi::CreateZephTraderApi(nullptr, false);
    api->RegisterSpi(&spi);
    api->RegisterFront(("tcp://127.0.0.1:" + std::to_string(front.port())).c_str());
    api->Init();
    CVeloZephReqUserLoginField login{};
    std::strcpy(login.LogInAccount, "bench");
    if (api->ReqUserLogin(&login, 1) != 0 || !wait_for([&] { return spi.logged_in.load(); }, 5000))
      error = "no login";
  }
  ~Session() {
    if (api != nullptr) api->Release();
  }
  LoopbackFront front;
  LoginSpi spi;
  CVeloZephTraderApi* api = nullptr;
  std::string error;
};

CVeloZephInputOrderField sample_order() {
  CVeloZephInputOrderField order{};
  order.ExchangeID = '1';
  std::strcpy(order.InvestorID, "0001");
  std::strcpy(order.SecurityID, "600000");
  order.Direction = '0';
  order.LimitPrice = 10.25;
  order.VolumeTotalOriginal = 100;
  order.OrderPriceType = '2';
  return order;
}

constexpr int kBurst = 200'000;
constexpr int kTimed = 20'000;

// Calls as fast as one thread can make them; the front drains concurrently.
void BM_ReqOrderInsertCalls(benchmark::State& state) {
  Session session(kBurst);
  if (!session.error.empty()) {
    state.SkipWithError(session.error.c_str());
    return;
  }
  CVeloZephInputOrderField order = sample_order();
  int rid = 0;
  const std::int64_t start = now_ns();
  for (auto _ : state) {
    if (session.api->ReqOrderInsert(&order, rid++) != 0) state.SkipWithError("order refused");
  }
  state.SetItemsProcessed(state.iterations());
  // Every order reaches the front; the rate at which they arrived.
  if (!wait_for([&] { return session.front.received() >= rid; }, 20000)) {
    state.SkipWithError("orders missing at the front");
    return;
  }
  const double seconds = static_cast<double>(session.front.arrival(rid - 1) - start) / 1e9;
  state.counters["delivered_per_s"] = benchmark::Counter(rid / seconds);
}
BENCHMARK(BM_ReqOrderInsertCalls)->Iterations(kBurst)->Unit(benchmark::kNanosecond);

// One order at a time: the time from the call until its bytes arrive at the reader.
void BM_ReqOrderInsertToSocket(benchmark::State& state) {
  Session session(kTimed);
  if (!session.error.empty()) {
    state.SkipWithError(session.error.c_str());
    return;
  }
  CVeloZephInputOrderField order = sample_order();
  std::vector<double> micros;
  micros.reserve(kTimed);
  int rid = 0;
  for (auto _ : state) {
    const std::int64_t called = now_ns();
    if (session.api->ReqOrderInsert(&order, rid) != 0 ||
        !wait_for([&] { return session.front.received() > rid; }, 2000)) {
      state.SkipWithError("order lost");
      return;
    }
    micros.push_back(static_cast<double>(session.front.arrival(rid) - called) / 1e3);
    ++rid;
  }
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["max_us"] = micros.back();
}
BENCHMARK(BM_ReqOrderInsertToSocket)->Iterations(kTimed)->Unit(benchmark::kMicrosecond);

}  // namespace
