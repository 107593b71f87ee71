/*
 * Records send, answer and status moments in four parallel-purpose lists and joins them into
 * latency rows. Sends and answers pair by index, which is why both counts start at 1 and align
 * brings them back in step; statuses are matched to answers by OrderSysID when the report is
 * taken. Taking the report empties the lists and starts the numbering again.
 */
#include "orderapi/latency_samples.h"

#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "reactor/thread.h"

namespace ZIVOZUVUVERU {

namespace {

// At most N - 1 characters of a text of unknown width, always NUL-terminated.
template <std::size_t N>
void bounded_copy(char (&dst)[N], const char* src) {
  std::memset(dst, 0, N);
  if (src == nullptr) return;
  // Stopping at N - 1 leaves the last byte as the NUL set by memset, and src is not read beyond
  // that many characters.
  std::size_t n = 0;
  while (n < N - 1 && src[n] != '\0') ++n;
  std::memcpy(dst, src, n);
}

// The low 32 bits of later - earlier; 0 when either moment was never observed.
int latency(std::uint64_t earlier, std::uint64_t later) {
  if (earlier == 0 || later == 0) return 0;
  // Moments 1,000,000 and 1,000,350 give 350; a later moment that precedes the earlier one by 100
  // gives -100.
  return static_cast<int>(static_cast<std::uint32_t>(later - earlier));
}

}  // namespace

LatencySampleStore::LatencySampleStore(MicrosClock clock)
    : m_clock(clock ? clock : &VeloBase::current_micros),
      m_sends(new (std::nothrow) std::uint64_t[kCapacity]()),
      m_responses(new (std::nothrow) LatencySample[kCapacity]()),
      m_first(new (std::nothrow) LatencySample[kCapacity]()),
      m_later(new (std::nothrow) LatencySample[kCapacity]()) {
  // All four lists or none: ok() tests only m_sends, so a partial allocation must be released as a
  // whole.
  if (!m_sends || !m_responses || !m_first || !m_later) {
    m_sends.reset();
    m_responses.reset();
    m_first.reset();
    m_later.reset();
  }
}

void LatencySampleStore::add_send() {
  if (!ok() || m_send_count >= kCapacity) return;
  // The first send lands at index 1, the slot where the first answer is stored too.
  m_sends[m_send_count++] = m_clock();
}

void LatencySampleStore::add(LatencySample* list, int& count, char exchange_id, const char* order_sys_id) {
  if (!ok() || count >= kCapacity) return;
  // count is the caller's own member taken by reference, so this advances that list.
  LatencySample& s = list[count++];
  s.time = m_clock();
  bounded_copy(s.OrderSysID, order_sys_id);
  s.ExchangeID = exchange_id;
}

void LatencySampleStore::add_response(char exchange_id, const char* order_sys_id) {
  add(m_responses.get(), m_response_count, exchange_id, order_sys_id);
}
void LatencySampleStore::add_first_status(const char* order_sys_id) {
  add(m_first.get(), m_first_count, '\0', order_sys_id);
}
void LatencySampleStore::add_later_status(const char* order_sys_id) {
  add(m_later.get(), m_later_count, '\0', order_sys_id);
}

void LatencySampleStore::align() {
  // Entries at and past the count stay zero, whichever way the count moves.
  if (ok() && m_send_count < m_response_count)
    std::memset(&m_responses[m_send_count], 0,
                sizeof(LatencySample) * static_cast<std::size_t>(m_response_count - m_send_count));
  // With sends at 3 and answers at 5, entries 3 and 4 are cleared and the next answer goes to 3.
  // With sends at 5 and answers at 3, entries 3 and 4 stay zero and become rows without an answer.
  m_response_count = m_send_count;
}

void LatencySampleStore::reset() {
  if (!ok()) return;
  // Only the entries in use are cleared; the rest are still zero.
  std::memset(m_sends.get(), 0, sizeof(std::uint64_t) * static_cast<std::size_t>(m_send_count));
  // Relies on align having cleared what it cut off, since entries past the count are not touched
  // here.
  std::memset(m_responses.get(), 0, sizeof(LatencySample) * static_cast<std::size_t>(m_response_count));
  std::memset(m_first.get(), 0, sizeof(LatencySample) * static_cast<std::size_t>(m_first_count));
  std::memset(m_later.get(), 0, sizeof(LatencySample) * static_cast<std::size_t>(m_later_count));
  m_send_count = m_response_count = m_first_count = m_later_count = 1;
}

std::vector<LatencyReportRow> LatencySampleStore::take_report() {
  std::vector<LatencyReportRow> rows;
  // A count of 1 means no answer was recorded; sends and statuses gathered so far are still
  // dropped.
  if (!ok() || m_response_count <= 1) {
    reset();
    return rows;
  }
  struct Moments {
    std::uint64_t send, response, first, later;
  };
  const auto n = static_cast<std::size_t>(m_response_count);
  std::vector<Moments> moments(n, Moments{0, 0, 0, 0});
  std::unordered_map<std::string, std::size_t> by_order;
  by_order.reserve(n);
  for (std::size_t i = 1; i < n; ++i) {
    // An answer may come after align moved the count past the sends recorded.
    moments[i].send = static_cast<int>(i) < m_send_count ? m_sends[i] : 0;
    moments[i].response = m_responses[i].time;
    // Answers without an order id cannot be matched to a status. When an id repeats, the later
    // index replaces the earlier one.
    if (m_responses[i].OrderSysID[0] != '\0') by_order[m_responses[i].OrderSysID] = i;
  }
  auto pair_statuses = [&](const LatencySample* list, int count, std::uint64_t Moments::*slot) {
    for (int j = 1; j < count; ++j) {
      auto it = by_order.find(list[j].OrderSysID);
      if (it == by_order.end()) continue;
      Moments& m = moments[it->second];
      // Samples are appended in arrival order, so keeping the first nonzero time keeps the
      // earliest status.
      if (m.*slot == 0) m.*slot = list[j].time;
    }
  };
  pair_statuses(m_first.get(), m_first_count, &Moments::first);
  pair_statuses(m_later.get(), m_later_count, &Moments::later);

  rows.reserve(n - 1);
  for (std::size_t i = 1; i < n; ++i) {
    LatencyReportRow r{};
    r.ExchangeID = m_responses[i].ExchangeID;
    std::memcpy(r.OrderSysID, m_responses[i].OrderSysID, sizeof r.OrderSysID);
    // Send 1000, answer 1400, first status 1900 and no later status give 400, 900 and 0.
    r.Index1 = latency(moments[i].send, moments[i].response);
    r.Index2 = latency(moments[i].send, moments[i].first);
    r.Index3 = latency(moments[i].send, moments[i].later);
    rows.push_back(r);
  }
  // Must follow the loop, which still reads the ids from m_responses.
  reset();
  return rows;
}

}  // namespace ZIVOZUVUVERU
