#pragma once
// Support for the reactor tests: the bounded waits (support/wait.h; must_happen
// ends the process when its condition does not come true, so no test can hang)
// and a fake clock, which those waits do not read.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/thread.h"
#include "reactor/thread.h"
#include "support/wait.h"

namespace velotest {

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
