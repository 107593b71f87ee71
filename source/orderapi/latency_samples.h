#pragma once
// Latency samples of the order inserts and the report that answers the front's request for
// them: per order the moment it was sent, the moment its answer came and the moments of its
// first order statuses.

#include <cstdint>
#include <memory>
#include <vector>

#include "orderapi/order_rate_limiter.h"

namespace ZIVOZUVUVERU {

struct LatencySample {
  std::uint64_t time;
  char OrderSysID[21];
  char ExchangeID;  // answers only
};

// One row of the report: the answer's exchange and order, and the three latencies in
// microseconds (0 where a moment was never observed).
struct LatencyReportRow {
  char ExchangeID;
  char OrderSysID[21];
  int Index1;  // answer - send
  int Index2;  // first status '1' - send
  int Index3;  // first later status - send
};

// Preallocated at creation so that sampling never allocates. Each list keeps at most 99,999
// samples (index 0 unused); later samples are dropped until the next report.
//
// Threads: add_send runs under the session mutex on the callers' threads; the other
// operations run on the API thread. align and take_report also reset the send list, so the
// API thread calls them with the session mutex held.
class LatencySampleStore {
 public:
  static constexpr int kCapacity = 100'000;

  // null clock: VeloBase::current_micros. `ok()` is false when the lists could not be
  // allocated; such a store records nothing and reports nothing.
  explicit LatencySampleStore(MicrosClock clock = nullptr);
  bool ok() const { return m_sends != nullptr; }

  void add_send();
  // Texts from the front: at most 20 characters are kept.
  void add_response(char exchange_id, const char* order_sys_id);
  void add_first_status(const char* order_sys_id);
  void add_later_status(const char* order_sys_id);
  // After a login: the next answer pairs with the next order sent.
  void align();

  // The report rows, one per answer recorded (answer i pairs with send i; statuses pair by
  // OrderSysID, only the earliest counts), then every list emptied.
  std::vector<LatencyReportRow> take_report();

  int send_count() const { return m_send_count; }
  int response_count() const { return m_response_count; }

 private:
  void add(LatencySample* list, int& count, char exchange_id, const char* order_sys_id);
  void reset();

  MicrosClock m_clock;
  int m_send_count = 1;
  int m_response_count = 1;
  int m_first_count = 1;
  int m_later_count = 1;
  std::unique_ptr<std::uint64_t[]> m_sends;
  std::unique_ptr<LatencySample[]> m_responses;
  std::unique_ptr<LatencySample[]> m_first;
  std::unique_ptr<LatencySample[]> m_later;
};

}  // namespace ZIVOZUVUVERU
