#pragma once
// A Zeph client (channel reactor, TcpZephClientSession, request and answer
// flows, an event recorder) and helpers to drive the Zeph test front.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "reactor/channelreactor.h"
#include "support/front_process.h"
#include "zeph/tcpzephsession.h"
#include "zeph/zephflow.h"

namespace zstest {

using namespace VeloBase;
using velotest::FrontProcess;

inline double now_s() { return static_cast<double>(current_micros()) / 1e6; }

// ---- what the session reports ------------------------------------------------------

enum class Ev { Connected, Disconnected, ConnectFailed };

struct Reported {
  Ev kind;
  int reason;
  double time;  // seconds on the monotonic clock (the test front's time.monotonic)
};

class Recorder : public ZephClientSession {
 public:
  Recorder() : ZephClientSession(nullptr, nullptr) {}
  void on_notify(const int&, const int&, void*) override {}
  void on_connected() override { add(Ev::Connected, 0); }
  void on_disconnected(const int& reason) override { add(Ev::Disconnected, reason); }
  void on_connect_failed() override { add(Ev::ConnectFailed, 0); }
  ZephChannel* get_channel() override { return nullptr; }

  // The events of a kind once there are at least `count` of them (fewer after
  // the time-out, the test failing then).
  std::vector<Reported> wait(Ev kind, size_t count, double timeout_s = velotest::hang_guard_ms() / 1000.0) {
    std::unique_lock<std::mutex> lock(m_mutex);
    EXPECT_TRUE(velotest::wait_on(
        m_cond, lock, [&] { return of(kind).size() >= count; },
        std::to_string(count) + " session events of kind " + std::to_string(static_cast<int>(kind)),
        static_cast<int>(timeout_s * 1000)));
    return of(kind);
  }
  std::vector<Reported> all() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  size_t count(Ev kind) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return of(kind).size();
  }

 private:
  void add(Ev kind, int reason) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back({kind, reason, now_s()});
    m_cond.notify_all();
  }
  std::vector<Reported> of(Ev kind) const {
    std::vector<Reported> found;
    for (const auto& e : m_events) {
      if (e.kind == kind) found.push_back(e);
    }
    return found;
  }

  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<Reported> m_events;
};

// Runs a function on a reactor's thread and waits for it.
class Invoker : public Handler {
 public:
  int handle_event(Event*, void* param) override {
    (*static_cast<std::function<void()>*>(param))();
    return 0;
  }
};
inline void run_on(Reactor& reactor, std::function<void()> fn) {
  Invoker invoker;
  reactor.post_event_sync(20000, &fn, &invoker);
}

// ---- the client --------------------------------------------------------------------

struct FlowShape {
  int first_segment = 1 << 20;
  int later_segment = 1 << 20;
  bool reuse = false;
};

class Client {
 public:
  explicit Client(FlowShape request_shape = {})
      : requests(1, {.first_segment_size = request_shape.first_segment,
                     .later_segment_size = request_shape.later_segment,
                     .reuse = request_shape.reuse,
                     .name = "requests"}),
        answers(1, {.first_segment_size = 1 << 20, .later_segment_size = 1 << 20, .name = "answers"}) {
    reactor.start();
    // Until its loop runs, the reactor handles synchronous events on the caller's thread.
    velotest::must_happen([&] { return reactor.pass_count() != 0; }, "the reactor's loop");
    session = new TcpZephClientSession(&reactor, &events);
    session->subscribe(&answers);
    session->publish(&requests, nullptr);
  }
  ~Client() {
    run_on(reactor, [this] { delete session; });
    reactor.stop();
    reactor.join();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void connect(int port) { session->connect("127.0.0.1", port); }
  // The owner's disconnect, on the reactor thread.
  void disconnect() {
    run_on(reactor, [this] { session->disconnect(0); });
  }
  TcpZephClientChannel* channel() { return session->channel(); }

  // Writes one request (message id, one field) into the request flow; returns its index.
  int write_request(uint16_t message_id, uint16_t field_id, const std::string& data) {
    ZephFlowWriter writer(&requests, false);
    ZephNode* root = writer.begin(message_id);
    char* place = root->add_field(field_id, static_cast<uint16_t>(data.size()));
    std::memcpy(place, data.data(), data.size());
    return writer.end();
  }

  // Waits until the flow (with its later generations) holds `count` records.
  static ::testing::AssertionResult wait_count(ZephFlow& flow, int count,
                                               double timeout_s = velotest::hang_guard_ms() / 1000.0) {
    return velotest::wait_until([&] { return flow.newest_generation()->count() >= count; },
                                std::to_string(count) + " records in a flow", static_cast<int>(timeout_s * 1000));
  }

  ChannelReactor reactor{nullptr, 150};
  Recorder events;
  ZephFlow requests;
  ZephFlow answers;
  TcpZephClientSession* session = nullptr;
};

// The records of one generation of a flow, in order.
inline std::vector<CachedFlow::Iterator::Record> records_of(CachedFlow* flow) {
  std::vector<CachedFlow::Iterator::Record> found;
  CachedFlow::Iterator it(flow, nullptr, nullptr);
  while (auto* record = it.next()) found.push_back(*record);
  return found;
}

// ---- the test front ---------------------------------------------------------------

inline std::string hex(const void* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}
inline std::string hex(const std::string& data) { return hex(data.data(), data.size()); }

// One package as the front received it.
struct FrontPackage {
  std::string kind;  // heartbeat, control, data, bad
  int flow = -1;
  long long seq = -1;
  bool scrambled = false;
  int msg = -1;
  std::string fields;  // "id:hex,id:hex"
  std::string raw;     // hex, as on the wire
  double time = 0;
};

class Front {
 public:
  explicit Front(std::vector<std::string> args = {"--mode", "front"}) : process(std::move(args)) {}

  int port() const { return process.port(); }

  // Sends a command and expects success; returns the reply.
  std::string ok(const std::string& json) {
    std::string reply = process.cmd(json);
    EXPECT_TRUE(FrontProcess::ok(reply)) << json << " -> " << reply;
    return reply;
  }
  std::string cmd(const std::string& json) { return process.cmd(json); }

  int wait_connection(double timeout_s = velotest::hang_guard_ms() / 1000.0) {
    return static_cast<int>(FrontProcess::get_int(ok(R"({"cmd":"wait_connection","timeout":)" +
                                                     std::to_string(timeout_s) + "}"),
                                                  "conn"));
  }
  // The client's {0, flow, n}: n, or -1.
  long long wait_subscription(int conn, int flow, double timeout_s = velotest::hang_guard_ms() / 1000.0) {
    return FrontProcess::get_int(ok(R"({"cmd":"wait_subscription","conn":)" + std::to_string(conn) +
                                    R"(,"flow":)" + std::to_string(flow) +
                                    R"(,"timeout":)" + std::to_string(timeout_s) + "}"),
                                 "count");
  }
  // Sends one message with one field on a flow; returns its sequence number.
  long long send(int conn, int flow, int msg, int field, const std::string& data_hex, const char* extra = "") {
    return FrontProcess::get_int(ok(R"({"cmd":"send","conn":)" + std::to_string(conn) + R"(,"flow":)" +
                                    std::to_string(flow) + R"(,"msg":)" + std::to_string(msg) +
                                    R"(,"fields":[[)" + std::to_string(field) + R"(,")" + data_hex +
                                    "\"]]" + extra + "}"),
                                 "seq");
  }
  // Waits until `count` packages of a kind (and flow, when >= 0) were received.
  bool wait_packages(int conn, int count, const std::string& kind, int flow = -1, double timeout_s = velotest::hang_guard_ms() / 1000.0) {
    std::string json = R"({"cmd":"wait_packages","conn":)" + std::to_string(conn) + R"(,"count":)" +
                       std::to_string(count) + R"(,"kind":")" + kind + "\"";
    if (flow >= 0) json += R"(,"flow":)" + std::to_string(flow);
    json += R"(,"timeout":)" + std::to_string(timeout_s) + "}";
    return FrontProcess::ok(process.cmd(json));
  }
  // Every package received on a connection (kind "" for all kinds).
  std::vector<FrontPackage> packages(int conn, const std::string& kind = "") {
    std::string json = R"({"cmd":"packages","conn":)" + std::to_string(conn) +
                       (kind.empty() ? std::string(R"(,"kind":null)") : R"(,"kind":")" + kind + "\"") + "}";
    const std::string indexes = FrontProcess::get(ok(json), "indexes");
    std::vector<FrontPackage> found;
    size_t start = 0;
    while (start < indexes.size()) {
      size_t comma = indexes.find(',', start);
      if (comma == std::string::npos) comma = indexes.size();
      const std::string reply =
          ok(R"({"cmd":"package","conn":)" + std::to_string(conn) + R"(,"index":)" +
             indexes.substr(start, comma - start) + "}");
      FrontPackage p;
      p.kind = FrontProcess::get(reply, "kind");
      p.flow = static_cast<int>(FrontProcess::get_int(reply, "flow"));
      p.seq = FrontProcess::get_int(reply, "seq");
      p.scrambled = FrontProcess::get(reply, "scrambled") == "true";
      p.msg = static_cast<int>(FrontProcess::get_int(reply, "msg"));
      p.fields = FrontProcess::get(reply, "fields");
      p.raw = FrontProcess::get(reply, "raw");
      p.time = std::strtod(FrontProcess::get(reply, "time").c_str(), nullptr);
      found.push_back(p);
      start = comma + 1;
    }
    return found;
  }
  int connections() { return static_cast<int>(FrontProcess::get_int(ok(R"({"cmd":"status"})"), "connections")); }

  FrontProcess process;
};

}  // namespace zstest
