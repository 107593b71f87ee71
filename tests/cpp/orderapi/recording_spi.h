#pragma once
// A callback object that records every callback (name, request id, result,
// last flag, thread, time and a copy of the structure) for the order-entry API tests.

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orderapi/VeloZephTraderApi.h"
#include "support/wait.h"

namespace oetest {

using namespace ZIVOZUVUVERU;

struct Call {
  std::string name;
  int request_id = 0;
  int error_id = 0;
  std::string error_msg;
  bool last = false;
  int reason = 0;
  std::thread::id thread;
  double at = 0;           // velotest::monotonic_s() as the callback began
  std::vector<char> data;  // the structure's bytes

  template <class T>
  const T& as() const { return *reinterpret_cast<const T*>(data.data()); }
};

class RecordingSpi : public CVeloZephTraderSpi {
 public:
  // Runs inside a callback (on the API thread) before it is recorded.
  std::function<void(const std::string&)> on_call;

  void OnFrontConnected() override { record("OnFrontConnected", nullptr, 0, nullptr, 0, false, 0); }
  void OnFrontDisconnected(int nReason) override {
    record("OnFrontDisconnected", nullptr, 0, nullptr, 0, false, nReason);
  }
  void OnRspError(CVeloZephRspInfoField* info, int rid, bool last) override {
    record("OnRspError", nullptr, 0, info, rid, last, 0);
  }
#define OETEST_RSP(Callback, Struct)                                    \
  void Callback(Struct* p, CVeloZephRspInfoField* info, int rid) override { \
    record(#Callback, p, sizeof(Struct), info, rid, false, 0);          \
  }
#define OETEST_RTN(Callback, Struct) \
  void Callback(Struct* p) override { record(#Callback, p, sizeof(Struct), nullptr, 0, false, 0); }
  VELO_TRADER_CALLBACKS(OETEST_RSP, OETEST_RTN)
#undef OETEST_RSP
#undef OETEST_RTN
#define OETEST_QRY(E, ...)                                                                         \
  void OnRspQry##E(CVeloZeph##E##Field* p, CVeloZephRspInfoField* info, int rid, bool last) override { \
    record("OnRspQry" #E, p, sizeof(CVeloZeph##E##Field), info, rid, last, 0);                     \
  }
  VELO_QRY_PAIRS(OETEST_QRY, OETEST_QRY)
#undef OETEST_QRY

  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  int count(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const Call& c : m_calls) n += c.name == name;
    return n;
  }
  // Waits until `name` has been called at least n times; the n-th call, or
  // an empty call (name "") once no call of it has come for `timeout_ms`.
  Call wait(const std::string& name, int n = 1, int timeout_ms = velotest::hang_guard_ms()) {
    std::unique_lock<std::mutex> lock(m_mutex);
    Call found;
    auto seen = [&] {
      int calls = 0;
      for (const Call& c : m_calls)
        if (c.name == name && ++calls == n) found = c;
      return calls;
    };
    velotest::ProgressGuard guard(name + " (call " + std::to_string(n) + ")", n, timeout_ms);
    while (guard.going(seen())) m_cond.wait_for(lock, std::chrono::milliseconds(10));
    (void)guard.result();  // names what did not come
    return found;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
  }

 private:
  void record(const char* name, const void* p, std::size_t size, const CVeloZephRspInfoField* info, int rid,
              bool last, int reason) {
    Call c;
    c.at = velotest::monotonic_s();
    c.name = name;
    c.request_id = rid;
    c.last = last;
    c.reason = reason;
    c.thread = std::this_thread::get_id();
    if (info != nullptr) {
      c.error_id = info->ErrorID;
      c.error_msg = info->ErrorMsg;
    }
    if (p != nullptr) c.data.assign(static_cast<const char*>(p), static_cast<const char*>(p) + size);
    if (on_call) on_call(c.name);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(std::move(c));
    m_cond.notify_all();
  }

  std::mutex m_mutex;
  std::condition_variable m_cond;
  std::vector<Call> m_calls;
};

}  // namespace oetest
