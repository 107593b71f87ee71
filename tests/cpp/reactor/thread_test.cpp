/*
 * Checks the microsecond clock, the thread base class, and the mutex and semaphore. Tests built on
 * the fake clock fixture feed a counter and frequency of their own into current_micros, while the
 * monotonic test reads the real source. Thread tests derive from Thread, and the overridden hooks
 * report through atomics that the test thread polls with a bounded wait. Helper threads are
 * created from captureless functions, so what they share travels through one pointer to locals of
 * the test, and these must stay alive until the thread is joined.
 */
#include <gtest/gtest.h>

#include <semaphore.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"
#include "reactor/thread.h"
#include "wait_util.h"

using namespace VeloBase;

namespace {

// ---- clock ----

using velotest::fake_frequency;
using velotest::fake_frequency_queries;
using velotest::fake_now;
using FakeClock = velotest::FakeClockTest;

// Every query returns another frequency, and the first queries overlap.
std::uint64_t changing_frequency() {
  // fetch_add returns the count before the addition, so the first query answers 1 MHz, the second
  // 2 MHz, and so on.
  int n = fake_frequency_queries.fetch_add(1);
  plat::sleep_ms(5);  // holds the query open, so that the first queries overlap
  return 1000000u * static_cast<std::uint64_t>(n + 1);
}

TEST_F(FakeClock, RoundsToNearestMicrosecond) {
  struct Case {
    std::uint64_t counter, frequency, micros;
  };
  // Halves round up: 15 ticks at 10 MHz are 1.5 us and give 2, while 14 are 1.4 us and give 1. In
  // the 2^62 case the division by 1000 leaves 904; the added 500 makes that 1404, which is 1.404
  // us and rounds to one more than the truncated quotient.
  const Case cases[] = {
      {15, 10000000, 2},          {14, 10000000, 1},        {2500, 1000000000, 3},
      {2499, 1000000000, 2},      {0, 1000000000, 0},       {3, 3000000, 1},  // 1.0 exactly
      {1, 3000000, 0},            {2, 3000000, 1},          // 0.33 and 0.67
      {5, 10, 500000},            {(1ull << 62) + 500, 1000000000, (1ull << 62) / 1000 + 1},
      // long uptime at 10 MHz: counter * 10^6 would overflow 64 bits
      {9000000000000000000ull, 10000000, 900000000000000000ull},
  };
  for (const Case& c : cases) {
    // The frequency is cached by the first conversion, so without this reset a case would be
    // computed with the frequency of the case before it.
    test_hooks::reset_clock_frequency();
    fake_frequency = c.frequency;
    fake_now = c.counter;
    EXPECT_EQ(current_micros(), c.micros) << c.counter << " at " << c.frequency;
  }
}

TEST_F(FakeClock, FrequencyIsQueriedOnce) {
  fake_frequency = 1000000;
  fake_now = 7;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(current_micros(), 7u);
  EXPECT_EQ(fake_frequency_queries.load(), 1);
  fake_frequency = 2000000;  // a cached frequency is kept
  EXPECT_EQ(current_micros(), 7u);
}

TEST_F(FakeClock, ConcurrentFirstCallsAgreeOnOneFrequency) {
  // The fixture has already emptied the frequency cache, so the threads below still make the first
  // query, now through the changing source.
  plat::set_counter_source(&velotest::read_fake_counter, &changing_frequency);
  fake_now = 12000000;  // 12 s at 1 MHz, 6 s at 2 MHz ...
  constexpr int kThreads = 6;
  std::vector<std::uint64_t> results(kThreads);
  struct Arg {
    std::uint64_t* out;
    std::atomic<int>* gate;
  };
  std::atomic<int> gate{0};
  std::vector<Arg> args(kThreads);
  std::vector<plat::ThreadHandle> handles(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    args[i] = {&results[i], &gate};
    ASSERT_TRUE(plat::thread_create(
        [](void* p) -> void* {
          Arg* a = static_cast<Arg*>(p);
          // Spins until the gate opens, so that the threads make their first calls close together
          // rather than one after another as they are created.
          while (a->gate->load() == 0) {
          }
          *a->out = current_micros();
          return nullptr;
        },
        &args[i], handles[i]));
  }
  gate = 1;
  for (auto h : handles) plat::thread_join(h);
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(results[i], results[0]);
  EXPECT_EQ(current_micros(), results[0]);  // what the cache holds
  // At n MHz the result is 12000000 / n, for example 4000000 at 3 MHz. With n from 1 to 6 that
  // division is exact, so the remainder is 0.
  EXPECT_EQ(12000000u % results[0], 0u);    // one of the queried frequencies
}

TEST(Clock, MonotonicAcrossThreads) {
  // Each thread stamps a shared maximum; no stamp is below one published
  // earlier by another thread.
  std::atomic<std::uint64_t> latest{0};
  std::atomic<int> violations{0};
  struct Arg {
    std::atomic<std::uint64_t>* latest;
    std::atomic<int>* violations;
  } arg{&latest, &violations};
  std::vector<plat::ThreadHandle> handles(4);
  for (auto& h : handles) {
    ASSERT_TRUE(plat::thread_create(
        [](void* p) -> void* {
          Arg* a = static_cast<Arg*>(p);
          for (int i = 0; i < 200000; ++i) {
            // The shared maximum must be read before the clock. The other way round, another
            // thread could publish a later stamp in between and a correct clock would be counted
            // as a violation.
            std::uint64_t seen = a->latest->load();
            std::uint64_t now = current_micros();
            if (now < seen) a->violations->fetch_add(1);
            // A failed exchange reloads seen with the current maximum, so the loop ends once this
            // stamp is stored or a stamp at least as large is already there.
            while (seen < now && !a->latest->compare_exchange_weak(seen, now)) {
            }
          }
          return nullptr;
        },
        &arg, h));
  }
  for (auto h : handles) plat::thread_join(h);
  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(latest.load(), 0u);
}

// ---- threads ----

class RecordingThread : public Thread {
 public:
  using Thread::Thread;
  std::atomic<int> steps{0};
  std::atomic<bool> in_step{false};
  std::atomic<bool> step_finished_after_stop{false};
  std::atomic<std::uint32_t> seen_id{0};
  std::atomic<bool> stopped{false};
  // Not atomic, so it has to be set before start.
  int step_sleep_ms = 0;

 protected:
  void on_start() override {
    seen_id = plat::current_thread_id();
    std::printf("on_start\n");
    std::fflush(stdout);
  }
  void step() override {
    in_step = true;
    ++steps;
    if (step_sleep_ms) Thread::sleep(step_sleep_ms);
    // Read at the end of the step: it is true only when stop arrived before the step was over.
    if (!running()) step_finished_after_stop = true;
    in_step = false;
  }
  void on_stop() override { stopped = true; }
};

TEST(Thread, NamedThreadPrintsTraceOnceBeforeOnStart) {
  ::testing::internal::CaptureStdout();
  RecordingThread t("worker-7");
  ASSERT_NE(t.start(), 0u);
  EXPECT_NE(t.thread_id(), 0u);  // known as soon as start returns
  velotest::must_happen([&] { return t.steps.load() > 0; }, "first step");
  t.stop();
  t.join();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "thread [worker-7] [" + std::to_string(t.thread_id()) + "]\non_start\n");
  EXPECT_EQ(t.seen_id.load(), t.thread_id());
  EXPECT_TRUE(t.stopped.load());
}

TEST(Thread, UnnamedThreadPrintsNothing) {
  // The cast gives both list elements one type, which the loop needs to deduce its list. Stop
  // follows start at once here, and on_start is still expected to have run.
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    ::testing::internal::CaptureStdout();
    RecordingThread t(name);
    t.start();
    t.stop();
    t.join();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "on_start\n");
  }
}

TEST(Thread, LongNameIsCutAt124Characters) {
  std::string name(300, 'n');
  Thread t(name.c_str());
  EXPECT_EQ(std::string(t.name()), name.substr(0, 124));
}

TEST(Thread, StopThenJoinReturnsAfterTheCurrentStep) {
  RecordingThread t;
  t.step_sleep_ms = 30;  // a step that lasts, so that the stop comes while it runs
  t.start();
  // Stopping before a step has begun could end the thread without one, and
  // step_finished_after_stop would stay false.
  velotest::must_happen([&] { return t.in_step.load(); }, "step running");
  t.stop();
  t.join();
  EXPECT_TRUE(t.step_finished_after_stop.load());
  EXPECT_FALSE(t.in_step.load());
  EXPECT_TRUE(t.stopped.load());
}

TEST(Thread, JoinAfterEndAndTwiceAndNeverStarted) {
  Thread never;
  never.join();  // nothing to wait for
  RecordingThread t;
  t.start();
  t.stop();
  velotest::must_happen([&] { return t.stopped.load(); }, "thread end");
  t.join();
  t.join();
  SUCCEED();
}

TEST(Thread, JoinFromTheThreadItselfDoesNotWait) {
  class SelfJoin : public Thread {
   public:
    std::atomic<bool> returned{false};

   protected:
    int run() override {
      // A thread that waited for its own end would never get there, so this join has to return at
      // once.
      join();
      returned = true;
      return 0;
    }
  } t;
  t.start();
  velotest::must_happen([&] { return t.returned.load(); }, "self join returns");
  // Called from the test's thread, this join does wait, so t is not destroyed while run is still
  // returning.
  t.join();
}

// ---- mutex, semaphore ----

TEST(Sync, MutexIsRecursiveAndGuardsUnwind) {
  Mutex m;
  {
    MutexGuard a(m);
    MutexGuard b(m);  // the owner may lock again
  }
  try {
    MutexGuard g(m);
    throw 1;
  } catch (int) {
  }
  // Unlocked again: another thread can take it.
  std::atomic<bool> taken{false};
  // The check needs a second thread: the mutex is recursive, so try_lock here would succeed even
  // if one of the guards had left it locked.
  struct Arg {
    Mutex* m;
    std::atomic<bool>* taken;
  } arg{&m, &taken};
  plat::ThreadHandle h;
  ASSERT_TRUE(plat::thread_create(
      [](void* p) -> void* {
        Arg* a = static_cast<Arg*>(p);
        *a->taken = a->m->try_lock();
        if (*a->taken) a->m->unlock();
        return nullptr;
      },
      &arg, h));
  plat::thread_join(h);
  EXPECT_TRUE(taken.load());
}

TEST(Sync, SemaphoreCountsAndWaitsAcrossThreads) {
  Semaphore s(2);
  EXPECT_TRUE(s.try_wait());
  EXPECT_TRUE(s.try_wait());
  EXPECT_FALSE(s.try_wait());
  // The time is in microseconds, so this gives up after about 1 ms with the count still 0.
  EXPECT_FALSE(s.wait_for(1000));
  plat::ThreadHandle h;
  ASSERT_TRUE(plat::thread_create(
      [](void* p) -> void* {
        plat::sleep_ms(20);  // lets the main thread reach its wait first; the post ends it either way
        static_cast<Semaphore*>(p)->post();
        return nullptr;
      },
      &s, h));
  s.wait();
  plat::thread_join(h);
  EXPECT_EQ(Semaphore::kMaxCount, 0x7fffffff);
}

// A post beyond the maximum count 0x7fffffff is ignored: the count stays at the maximum
// (read from the POSIX semaphore that the store holds) and goes on counting down from it.
TEST(Sync, PostBeyondTheMaximumIsIgnored) {
  plat::SemaphoreStore store;
  plat::semaphore_init(store, 0x7fffffff);
  // The value starts at -1, so a failed read cannot pass for one of the expected counts.
  auto count = [&] {
    int value = -1;
    sem_getvalue(reinterpret_cast<sem_t*>(store.bytes), &value);
    return value;
  };
  plat::semaphore_post(store);
  EXPECT_EQ(count(), 0x7fffffff);
  EXPECT_TRUE(plat::semaphore_try_wait(store));
  EXPECT_EQ(count(), 0x7ffffffe);
  // From 0x7ffffffe the first post reaches the maximum again and the second is ignored.
  plat::semaphore_post(store);
  plat::semaphore_post(store);
  EXPECT_EQ(count(), 0x7fffffff);
  plat::semaphore_destroy(store);
}

}  // namespace
