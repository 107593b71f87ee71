#pragma once
// Support for the reactor tests: bounded waits (a condition that does not
// come true in time fails the test and ends the process, so no test can hang)
// and a fake clock.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/thread.h"
#include "reactor/thread.h"

namespace velotest {

// Counts its sleeps instead of reading the clock, which a test may have
// replaced by a fake one.
template <class Pred>
bool eventually(Pred pred, int timeout_ms = 5000) {
  for (int waited_us = 0; !pred(); waited_us += 200) {
    if (waited_us > timeout_ms * 1000) return false;
    VeloBase::plat::sleep_us(200);
  }
  return true;
}

// For waits whose failure leaves a thread blocked for good.
template <class Pred>
void must_happen(Pred pred, const char* what, int timeout_ms = 5000) {
  if (!eventually(pred, timeout_ms)) {
    std::fprintf(stderr, "did not happen in time: %s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

// A counter that only the test moves: by default in microseconds (frequency
// 1 MHz), starting at one second.
inline std::atomic<std::uint64_t> fake_now{0};
inline std::atomic<std::uint64_t> fake_frequency{1000000};
inline std::atomic<int> fake_frequency_queries{0};

inline std::uint64_t read_fake_counter() { return fake_now.load(); }
inline std::uint64_t read_fake_frequency() {
  fake_frequency_queries.fetch_add(1);
  return fake_frequency.load();
}

class FakeClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_now = 1000000;
    fake_frequency = 1000000;
    fake_frequency_queries = 0;
    VeloBase::plat::set_counter_source(&read_fake_counter, &read_fake_frequency);
    VeloBase::test_hooks::reset_clock_frequency();
  }
  void TearDown() override {
    VeloBase::plat::set_counter_source(nullptr, nullptr);
    VeloBase::test_hooks::reset_clock_frequency();
  }
};

}  // namespace velotest
