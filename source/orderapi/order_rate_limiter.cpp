#include "orderapi/order_rate_limiter.h"

#include <new>

#include "reactor/thread.h"

namespace ZIVOZUVUVERU {

std::unique_ptr<OrderRateLimiter> OrderRateLimiter::create(int limit, MicrosClock clock) {
  if (limit < 1 || limit > OrderRateLimits::kMaxPerSecond) return nullptr;
  const int capacity = limit + 1;
  std::unique_ptr<std::uint64_t[]> stamps(new (std::nothrow) std::uint64_t[capacity]());
  if (!stamps) return nullptr;
  return std::unique_ptr<OrderRateLimiter>(new (std::nothrow) OrderRateLimiter(capacity, std::move(stamps), clock));
}

bool OrderRateLimiter::try_acquire() {
  const std::uint64_t now = m_clock();
  // Forget the stamps older than one second. The difference is taken so that a clock still
  // below one second (shortly after boot) cannot wrap around.
  while (m_head != m_tail && now > m_stamps[m_head] && now - m_stamps[m_head] > kWindowMicros)
    m_head = (m_head + 1) % m_capacity;
  if ((m_tail + 1) % m_capacity == m_head) return false;
  m_stamps[m_tail] = now;
  m_tail = (m_tail + 1) % m_capacity;
  return true;
}

OrderRateLimits::OrderRateLimits(MicrosClock clock) : m_clock(clock ? clock : &VeloBase::current_micros) {}

void OrderRateLimits::replace(std::unique_ptr<OrderRateLimiter>& limiter, int limit) {
  if (limit <= 0) return;
  if (limit > kMaxPerSecond) limit = kMaxPerSecond;
  // Without memory for a new ring the previous limit stays in force.
  if (auto fresh = OrderRateLimiter::create(limit, m_clock)) limiter = std::move(fresh);
}

void OrderRateLimits::set_limits(int insert_limit, int action_limit) {
  replace(m_insert, insert_limit);
  replace(m_action, action_limit);
}

}  // namespace ZIVOZUVUVERU
