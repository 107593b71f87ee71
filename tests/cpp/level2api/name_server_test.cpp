// The level-2 name-server client: the answer's front list decoded with every length checked,
// the login it sends, and the API object registering the fronts of an answer (after an
// unreachable first name server) and starting its TCP session only when none runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "level2api/VeloZephLev2MdApiImpl.h"
#include "level2api/lev2_fenssession.h"
#include "support/front_process.h"
#include "support/loopback.h"

using namespace VELOLEV2API;
using velotest::FrontProcess;

namespace {

// A body: the root node {pointer, 0, tag 0x0006, length, length}, then data.
std::vector<std::uint8_t> body(const std::vector<std::uint8_t>& data, int length = -1, std::uint8_t pointer = 0) {
  const int l = length < 0 ? static_cast<int>(data.size()) : length;
  const std::uint8_t head[8] = {pointer, 0, 0x06, 0x00, static_cast<std::uint8_t>(l), static_cast<std::uint8_t>(l >> 8),
                                static_cast<std::uint8_t>(l), static_cast<std::uint8_t>(l >> 8)};
  std::vector<std::uint8_t> out(sizeof head + data.size());
  std::copy(head, head + sizeof head, out.begin());
  std::copy(data.begin(), data.end(), out.begin() + sizeof head);
  return out;
}

TEST(Lev2NameServerAnswer, DecodesTheFrontList) {
  const std::vector<std::uint8_t> entry1{0x01, 0x00, 0x00, 0x7F, 0x17, 0x70};  // 127.0.0.1:6000
  const std::vector<std::uint8_t> entry2{0x07, 0x02, 0x00, 0xC0, 0x00, 0x50};  // 192.0.2.7:80
  auto data = [&](std::uint8_t code, std::vector<std::vector<std::uint8_t>> entries, int tail = 0) {
    std::vector<std::uint8_t> d{code, 0xEE};
    for (auto& e : entries) d.insert(d.end(), e.begin(), e.end());
    d.insert(d.end(), static_cast<std::size_t>(tail), 0x55);
    return d;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
    bool accepted;
    std::vector<std::string> fronts;
  };
  const std::vector<Case> cases = {
      {"one tcp front", body(data(1, {entry1})), true, {"tcp://127.0.0.1:6000"}},
      {"code 0 reads udp", body(data(0, {entry1})), true, {"udp://127.0.0.1:6000"}},
      {"code 2 reads ssl", body(data(2, {entry2})), true, {"ssl://192.0.2.7:80"}},
      {"other codes read tcp", body(data(9, {entry2})), true, {"tcp://192.0.2.7:80"}},
      {"two fronts and a short tail", body(data(1, {entry1, entry2}, 3)), true,
       {"tcp://127.0.0.1:6000", "tcp://192.0.2.7:80"}},
      {"fewer than 8 data bytes", body(data(1, {}, 5)), true, {}},
      {"node longer than the body counts what the body holds", body(data(1, {entry1}, 2), 60000), true,
       {"tcp://127.0.0.1:6000"}},
      {"node shorter than its data holds", body(data(1, {entry1, entry2}), 8), true, {"tcp://127.0.0.1:6000"}},
      {"no protocol code", body({0x01}), false, {}},
      {"no room for the node", {0, 0, 6, 0, 2, 0, 2}, false, {}},
      {"reference node", body(data(1, {entry1}), -1, 1), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly the body's bytes, so that a read past it shows under the sanitizers.
    std::vector<std::uint8_t> bytes(c.body);
    Lev2FensAnswer answer;
    const char* fault = decode_lev2_fens_answer(bytes.data(), bytes.size(), answer);
    EXPECT_EQ(fault == nullptr, c.accepted) << (fault ? fault : "");
    std::vector<std::string> got;
    for (int i = 0; i < answer.count; ++i) got.emplace_back(answer.fronts[i]);
    EXPECT_EQ(got, c.fronts);
  }
}

class NameServerSpi : public CVeloZephLev2MdSpi {
 public:
  void OnFrontConnected() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++connected;
    cond.notify_all();
  }
  ::testing::AssertionResult wait_connected(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return velotest::wait_on(cond, lock, [&] { return connected >= n; }, "OnFrontConnected");
  }
  int connected = 0;
  std::mutex mutex;
  std::condition_variable cond;
};

TEST(Lev2NameServer, FrontsOfTheAnswerAreRegisteredAndConnected) {
  for (bool with_front : {false, true}) {
    SCOPED_TRACE(with_front ? "front registered too" : "name servers only");
    FrontProcess md{{"--mode", "level2"}};
    const std::string md_address = "127.0.0.1:" + std::to_string(md.port());
    FrontProcess ns{{"--mode", "nameserver", "--ns-answer", "lev2_fronts", "--ns-address", md_address}};
    NameServerSpi spi;
    auto* api = static_cast<CVeloZephLev2MdApiImpl*>(CVeloZephLev2MdApi::CreateZephLev2MdApi('0', false));
    api->RegisterSpi(&spi);
    std::string front = "tcp://" + md_address;
    if (with_front) api->RegisterFront(front.data());
    // The first name server cannot be reached: the next one is tried a second later.
    std::string dead = "tcp://127.0.0.1:" + std::to_string(velotest::closed_port());
    std::string live = "tcp://127.0.0.1:" + std::to_string(ns.port());
    api->RegisterNameServer(dead.data());
    api->RegisterNameServer(live.data());
    api->Init();
    const int expected = with_front ? 2 : 1;
    EXPECT_TRUE(velotest::wait_until([&] { return api->front_count() == expected; }, "the fronts of the answer"));
    EXPECT_EQ(api->front_at(expected - 1), front);
    EXPECT_TRUE(spi.wait_connected(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a second session that must not come
    EXPECT_EQ(spi.connected, 1);  // one TCP session only
    // The flow request, then the 46-byte login with the 22-byte level-2 record, unscrambled.
    const std::string raw = FrontProcess::get(ns.cmd(R"({"cmd":"raw_received"})"), "hex");
    EXPECT_EQ(raw, "0000010000000000"
                   "2600010001000000000006001e001e0000016e1116001600" + std::string(44, '0'));
    api->Release();
  }
}

TEST(Lev2NameServer, ReleaseWhileTheNameServerIsSilent) {
  FrontProcess ns{{"--mode", "nameserver", "--ns-answer", "silent"}};
  auto* api = static_cast<CVeloZephLev2MdApiImpl*>(CVeloZephLev2MdApi::CreateZephLev2MdApi('1', false));
  std::string live = "tcp://127.0.0.1:" + std::to_string(ns.port());
  api->RegisterNameServer(live.data());
  api->Init();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // time for a front that must not be registered
  EXPECT_EQ(api->front_count(), 0);
  api->Release();  // ends: the session and its reactor are stopped and joined
}

}  // namespace
