#pragma once
// The order-rate limit that the front sets for order inserts and order actions: at most N
// of each within any one second, counted by the client before anything is sent.

#include <cstdint>
#include <memory>

namespace ZIVOZUVUVERU {

// Microseconds of a monotonic clock (VeloBase::current_micros unless a test injects one).
using MicrosClock = std::uint64_t (*)();

// A ring of the send moments of the last second: N + 1 slots for a limit of N, so it holds
// at most N stamps. Not locked: the session's mutex serialises its users.
class OrderRateLimiter {
 public:
  static constexpr std::uint64_t kWindowMicros = 1'000'000;

  // A limiter for `limit` (1 or more) per second, or null when its ring cannot be allocated.
  static std::unique_ptr<OrderRateLimiter> create(int limit, MicrosClock clock);

  // True, with the moment recorded, when fewer than `limit` stamps of the last second are
  // kept; false otherwise. A stamp exactly one second old still counts.
  bool try_acquire();
  int limit() const { return m_capacity - 1; }

 private:
  OrderRateLimiter(int capacity, std::unique_ptr<std::uint64_t[]> stamps, MicrosClock clock)
      : m_capacity(capacity), m_stamps(std::move(stamps)), m_clock(clock) {}

  int m_head = 0;
  int m_tail = 0;
  int m_capacity;
  std::unique_ptr<std::uint64_t[]> m_stamps;
  MicrosClock m_clock;
};

// The two limiters of a trading session. Without a limiter a kind is unlimited.
class OrderRateLimits {
 public:
  // The largest limit honoured; a larger one from the front is taken as this one, so the
  // ring never grows past 800 KB whatever the front sends.
  static constexpr int kMaxPerSecond = 100'000;

  explicit OrderRateLimits(MicrosClock clock = nullptr);  // null: VeloBase::current_micros

  // From the login answer and the front's change notice. A positive value replaces that
  // kind's limiter (forgetting its stamps); 0 or less keeps what is there.
  void set_limits(int insert_limit, int action_limit);

  bool try_insert() { return !m_insert || m_insert->try_acquire(); }
  bool try_action() { return !m_action || m_action->try_acquire(); }
  // The limits in force; 0 means unlimited.
  int insert_limit() const { return m_insert ? m_insert->limit() : 0; }
  int action_limit() const { return m_action ? m_action->limit() : 0; }

 private:
  void replace(std::unique_ptr<OrderRateLimiter>& limiter, int limit);

  MicrosClock m_clock;
  std::unique_ptr<OrderRateLimiter> m_insert;
  std::unique_ptr<OrderRateLimiter> m_action;
};

}  // namespace ZIVOZUVUVERU
