/*
 * Turns the callbacks of a session into entries that a test can wait for and inspect. Each
 * callback copies what it needs, then changes the record under one mutex and wakes the waiting
 * test. While a session thread may still report, the public members should be read only through
 * the waiting and locking helpers, since nothing else guards them. A test that drives the decoder
 * on its own thread can read them directly. Two small converters between bytes and hex text
 * complete the header.
 */
#pragma once
// A session sink for the level-2 session tests: records every report and lets the test wait for
// them with a bound.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "level2api/mdapisession.h"
#include "support/wait.h"

namespace l2test {

// One shape serves three reports, and what a report lacks keeps its default: a list answer has
// request id 0, and a login answer has an empty security.
struct Answer {
  int kind = -1;  // -2 login, -3 logout, else the list kind
  int request_id = 0;
  int error_id = 0;
  char exchange = 0;
  std::string security;
  VELOLEV2API::CVeloZephRspUserLoginField login{};
};

class RecordingSink : public VELOLEV2API::Lev2SessionSink {
 public:
  void OnFrontConnected() override { add([&] { ++connected; }); }
  void OnFrontDisconnected(const int& reason) override { add([&] { reasons.push_back(reason); }); }
  void OnFrontConnectFailed() override {
    add([&] { ++connect_failed; });
    // The hook runs after the mutex is released, so it may use the sink's own helpers or block
    // without stopping other reports. It is read without the lock, so set it before the session
    // starts.
    if (on_connect_failed) on_connect_failed();
  }
  void OnRspUserLogin(VELOLEV2API::CVeloZephRspUserLoginField* data, VELOLEV2API::CVeloZephRspInfoField* result,
                      int request_id) override {
    Answer a;
    a.kind = -2;
    a.request_id = request_id;
    a.error_id = result->ErrorID;
    // The whole record is copied, so the entry stays valid after the callback's data is gone.
    a.login = *data;
    add([&] { answers.push_back(a); });
  }
  void OnRspUserLogout(VELOLEV2API::CVeloZephUserLogoutField* data, VELOLEV2API::CVeloZephRspInfoField* result,
                       int request_id) override {
    Answer a;
    a.kind = -3;
    a.request_id = request_id;
    a.error_id = result->ErrorID;
    // For a logout this member holds the user id, not a security code.
    a.security = data->UserID;
    add([&] { answers.push_back(a); });
  }
  void OnRspSubscription(VELOLEV2API::CVeloZephSpecificSecurityField* data, VELOLEV2API::CVeloZephRspInfoField* result,
                         int kind) override {
    Answer a;
    a.kind = kind;
    a.error_id = result->ErrorID;
    a.exchange = data->ExchangeID;
    a.security = data->SecurityID;
    add([&] { answers.push_back(a); });
  }
  void OnPush(std::uint16_t id, const VeloBase::ZephNode::Header* root) override {
    // The data starts after the 8-byte node header, and the length counts only that data. Building
    // the string from pointer and length keeps embedded NULs.
    const auto* data = reinterpret_cast<const char*>(root) + 8;
    std::string body(data, root->length);
    add([&] { pushes.emplace_back(id, body); });
  }

  // Waits until the predicate (called under the lock) holds; false after timeout_ms.
  ::testing::AssertionResult wait(const std::function<bool()>& done, int timeout_ms = velotest::hang_guard_ms()) {
    // The predicate runs with this mutex held, so it must read the members directly; calling back
    // into the locking helpers would deadlock.
    std::unique_lock<std::mutex> lock(m_mutex);
    return velotest::wait_on(m_cond, lock, done, "a condition on what the session reported", timeout_ms);
  }
  // The plain auto return type yields a value, never a reference, and it is made before the lock
  // is released.
  template <class F>
  auto locked(F f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return f();
  }

  int connected = 0;
  int connect_failed = 0;
  std::vector<int> reasons;
  std::vector<Answer> answers;
  std::vector<std::pair<std::uint16_t, std::string>> pushes;
  std::function<void()> on_connect_failed;

 private:
  // The function runs before this returns, so callers may capture their locals by reference. The
  // inner block ends the lock first, so a woken test need not wait for it.
  void add(const std::function<void()>& f) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      f();
    }
    m_cond.notify_all();
  }
  std::mutex m_mutex;
  std::condition_variable m_cond;
};

// Bytes of a hex text.
inline std::string unhex(const std::string& hex) {
  std::string out;
  // An odd last digit is dropped: "abc" gives the single byte 0xAB.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}
inline std::string hex(const void* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned bytes keep both digit indexes within 0 to 15; 0xAB gives "ab".
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

}  // namespace l2test
