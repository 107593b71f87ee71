/*
 * Supplies a tick counter and its rate, from CLOCK_MONOTONIC unless replacement functions are
 * installed.
 */
#include "platform/clock.h"

#include <atomic>
#include <ctime>

namespace VeloBase::plat {

namespace {
std::atomic<CounterSource> g_counter{nullptr};
std::atomic<CounterSource> g_frequency{nullptr};
}  // namespace

std::uint64_t counter_value() {
  if (CounterSource source = g_counter.load(std::memory_order_acquire)) return source();
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // For example, 2 s and 5 ns give 2,000,000,005.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t counter_frequency() {
  if (CounterSource source = g_frequency.load(std::memory_order_acquire)) return source();
  return 1000000000u;
}

void set_counter_source(CounterSource counter, CounterSource frequency) {
  // Two separate stores: a reader running between them would pair the new counter with the old
  // frequency.
  g_counter.store(counter, std::memory_order_release);
  g_frequency.store(frequency, std::memory_order_release);
}

}  // namespace VeloBase::plat
