#pragma once
// Fixture of the order-entry API tests: the test front in order-entry mode
// (trading front on P, query front on P + 1) and an API object on it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orderapi/recording_spi.h"
#include "orderapi/VeloZephTraderApiImpl.h"
#include "support/front_process.h"
#include "support/wire_table.h"

namespace oetest {

using velotest::FrontProcess;

inline std::string hex(const void* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

template <class T>
std::string hex_of(const T& value) {
  return hex(&value, sizeof(T));
}

inline std::vector<unsigned char> unhex(const std::string& text) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// The replies of the "package" command for every package that a connection of `side`
// received and that matches `filter`, once at least `count` have come (empty when they did not).
inline std::vector<std::string> all_packages(FrontProcess& front, const char* side, int conn, const std::string& filter,
                                             int count, int timeout_s = velotest::hang_guard_ms() / 1000) {
  const std::string where = std::string(R"("side":")") + side + R"(","conn":)" + std::to_string(conn);
  const std::string found = front.cmd("{\"cmd\":\"wait_packages\"," + where + "," + filter + ",\"count\":" +
                                      std::to_string(count) + ",\"timeout\":" + std::to_string(timeout_s) + "}");
  std::vector<std::string> replies;
  if (!FrontProcess::ok(found)) return replies;
  const std::string indexes = FrontProcess::get(found, "indexes") + ",";
  for (std::size_t at = 0, comma; (comma = indexes.find(',', at)) != std::string::npos; at = comma + 1)
    replies.push_back(front.cmd("{\"cmd\":\"package\"," + where + ",\"index\":" + indexes.substr(at, comma - at) + "}"));
  return replies;
}

// The reply of the "package" command for the nth package (from 1) that a
// connection of `side` ("trading" or "query") received and that matches
// `filter` (further keys of wait_packages, e.g. "msg":4104); "" when it did not come.
inline std::string nth_package(FrontProcess& front, const char* side, int conn, const std::string& filter, int nth = 1) {
  const std::vector<std::string> replies = all_packages(front, side, conn, filter, nth);
  return static_cast<int>(replies.size()) >= nth ? replies[nth - 1] : "";
}

inline std::string address(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// The front pushes an order status on the private flow (0x2002); BusinessUnitID "BU",
// which the client must not hand on.
inline std::string publish_order(FrontProcess& front, const char* sys_id, char status = '3') {
  const velotest::WireRecord order =
      velotest::WireRecord("ZephOrderField").text("OrderSysID", sys_id).ch("OrderStatus", status).text("BusinessUnitID", "BU");
  return front.cmd(R"({"cmd":"publish","flow":2,"msg":8194,"fields":[)" + order.front_field() + "]}");
}

// The front answers an order insert (0x2001) on the trading connection `conn`.
inline std::string send_order_answer(FrontProcess& front, int request_id, char exchange_id = '\0',
                                     const char* sys_id = "", int error_id = 0, const char* error_msg = "",
                                     int conn = 0) {
  const velotest::WireRecord order = velotest::WireRecord("ZephInputOrderField")
                                         .i32("UserRequestID", request_id)
                                         .ch("ExchangeID", exchange_id)
                                         .text("OrderSysID", sys_id)
                                         .text("BusinessUnitID", "BU");
  const velotest::WireRecord info = velotest::WireRecord("ZephRspInfoField").i32("ErrorID", error_id).text("ErrorMsg", error_msg);
  return front.cmd(R"({"cmd":"send","conn":)" + std::to_string(conn) + R"(,"flow":1,"msg":8193,"fields":[)" +
                   order.front_field() + "," + info.front_field() + "]}");
}

// A temporary directory for the resume files, removed at the end.
struct FlowDir {
  std::string path;
  FlowDir() {
    char tmpl[] = "/tmp/oeapi_flow_XXXXXX";
    path = std::string(mkdtemp(tmpl)) + "/";
  }
  ~FlowDir() {
    std::string cmd = "rm -rf '" + path + "'";
    (void)!std::system(cmd.c_str());
  }
  void write(const char* name, const std::vector<unsigned char>& bytes) const {
    std::FILE* f = std::fopen((path + name).c_str(), "wb");
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // The file's bytes once they equal `expected` (rewritten on the API thread
  // right after the callback), or what it holds after a bounded wait (the
  // test fails then).
  std::vector<unsigned char> read_when(const char* name, const std::vector<unsigned char>& expected) const {
    std::vector<unsigned char> bytes;
    EXPECT_TRUE(velotest::wait_until([&] { return (bytes = read(name)) == expected; },
                                     std::string("the contents expected in ") + name));
    return bytes;
  }
  std::vector<unsigned char> read(const char* name) const {
    std::vector<unsigned char> bytes(64);
    std::FILE* f = std::fopen((path + name).c_str(), "rb");
    if (f == nullptr) return {};
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
    return bytes;
  }
};

inline std::vector<unsigned char> resume_bytes(const char* day, int count) {
  std::vector<unsigned char> bytes(13, 0);
  std::memcpy(bytes.data(), day, std::strlen(day));
  std::memcpy(bytes.data() + 9, &count, 4);
  return bytes;
}

class ApiTest : public ::testing::Test {
 protected:
  // Creates the API on the flow directory; the caller registers and starts it.
  CVeloZephTraderApiImpl* make_api(bool scramble = false) {
    api = static_cast<CVeloZephTraderApiImpl*>(CVeloZephTraderApi::CreateZephTraderApi(dir.path.c_str(), scramble));
    api->RegisterSpi(&spi);
    return api;
  }
  void release() {
    if (api != nullptr) api->Release();
    api = nullptr;
  }
  void TearDown() override { release(); }

  // The trading front's connection `conn` is up and has asked for flow 1.
  void expect_connection(FrontProcess& front, int conn = -1, const char* side = "trading") {
    const std::string index = conn < 0 ? "" : ",\"conn\":" + std::to_string(conn);
    const std::string reply = front.cmd(std::string("{\"cmd\":\"wait_connection\",\"side\":\"") + side + "\"" + index + "}");
    ASSERT_TRUE(FrontProcess::ok(reply)) << reply;
  }

  // A new API on the front, connected (not logged in).
  void start(FrontProcess& front) {
    make_api();
    api->RegisterFront(address(front.port()).c_str());
    api->Init();
    expect_connection(front);
    ASSERT_EQ(spi.wait("OnFrontConnected").name, "OnFrontConnected");
  }

  // Holds the API thread in the first call of `callback` until let_go(), so that what the test
  // has sent meanwhile waits for it; wait_held() waits until the thread is there.
  void hold_in(const char* callback) {
    spi.on_call = [this, callback = std::string(callback)](const std::string& name) {
      if (name != callback || held_.exchange(true)) return;
      EXPECT_TRUE(velotest::wait_until([&] { return go_.load(); }, "the test to let the API thread go"));
    };
  }
  bool wait_held() {
    return velotest::wait_until([&] { return held_.load(); }, "the API thread inside the callback it is held in");
  }
  void let_go() { go_ = true; }

  // Has the front close the trading connection `conn` and waits until the client has seen it
  // (the session marks itself unconnected after it has posted the loss).
  void close_and_see_it(FrontProcess& front, int conn = 0) {
    ASSERT_TRUE(FrontProcess::ok(front.cmd(R"({"cmd":"close","conn":)" + std::to_string(conn) + "}")));
    VeloBase::TcpZephClientSession* tcp = api->user_session()->tcp_session();
    ASSERT_TRUE(velotest::wait_until([&] { return !tcp->connected(); }, "the client to see the close"));
  }

  // Logs in (the front answers with its current login settings) and waits for the answer.
  Call login(int request_id = 1, int nth = 1) {
    CVeloZephReqUserLoginField req{};
    std::strcpy(req.LogInAccount, "user01");
    std::strcpy(req.Password, "secret");
    EXPECT_EQ(api->ReqUserLogin(&req, request_id), 0);
    return spi.wait("OnRspUserLogin", nth);
  }

  FlowDir dir;
  RecordingSpi spi;
  CVeloZephTraderApiImpl* api = nullptr;

 private:
  std::atomic<bool> held_{false}, go_{false};
};

}  // namespace oetest
