#pragma once
// The monotonic counter behind the library's microsecond clock:
// CLOCK_MONOTONIC in nanoseconds, frequency 1,000,000,000 per second.

#include <cstdint>

namespace VeloBase::plat {

std::uint64_t counter_value();
std::uint64_t counter_frequency();

// Test hook: replaces the counter and its frequency (null restores the
// operating system's). Meant for single-threaded test set-up only.
using CounterSource = std::uint64_t (*)();
void set_counter_source(CounterSource counter, CounterSource frequency);

}  // namespace VeloBase::plat
