#pragma once
// Bounded waits of the C++ tests. A test waits for something it can observe
// (a callback recorded, a counter reaching a value, a front's answer), never
// for a length of time. The one deadline, the hang guard, is no measurement:
// it only ends a test whose awaited event never comes, and is long enough for
// a two-core machine under full load (30 s, times VELO_TEST_WAIT_SCALE when
// that is set). A wait that gives up names what it waited for. A long piece
// of work (a count of records, cycles or messages) has no deadline of its
// own: its guard runs from its last step (ProgressGuard, wait_progress).
//
// Where the system promises a time (a retry interval, a silence, a heartbeat),
// within_promise checks the measured time against it: at least most of the
// promised time (the wait happened), at most three times it plus the
// scheduling delays of a starved machine (the timer is neither missing nor
// repeated); never a tight window. The time is measured between the system's
// own events, stamped where they happen: inside the callback that reports
// one, by the test front on the thread that saw it (monotonic_s is the
// front's clock), around the call that makes it. Never around a round trip
// to the test front, whose own delays on a starved machine are no part of
// the promise.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace velotest {

// The hang guard in milliseconds.
inline int hang_guard_ms() {
  static const int guard = [] {
    const char* scale = std::getenv("VELO_TEST_WAIT_SCALE");
    const double factor = scale != nullptr && std::atof(scale) > 0 ? std::atof(scale) : 1.0;
    return static_cast<int>(30000 * factor);
  }();
  return guard;
}

inline ::testing::AssertionResult gave_up(const std::string& what, int guard_ms) {
  std::fprintf(stderr, "gave up after %.1f s waiting for: %s\n", guard_ms / 1000.0, what.c_str());
  std::fflush(stderr);
  return ::testing::AssertionFailure() << "gave up after " << guard_ms / 1000.0 << " s waiting for: " << what;
}

// Polls pred() every `poll_ms` for at most `within_ms`: whether it came
// to hold. Quiet, for a short try that its caller repeats (say, sending a
// datagram again until it is heard); for anything else, wait_until.
template <class Pred>
bool eventually(Pred pred, int within_ms = hang_guard_ms(), int poll_ms = 1) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(within_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  return true;
}

// Polls pred() every `poll_ms` (a millisecond; longer where each look asks
// the test front) until it holds or the guard runs out.
template <class Pred>
::testing::AssertionResult wait_until(Pred pred, const std::string& what, int guard_ms = hang_guard_ms(),
                                      int poll_ms = 1) {
  if (eventually(pred, guard_ms, poll_ms)) return ::testing::AssertionSuccess();
  return gave_up(what, guard_ms);
}

// Waits on a condition variable (with its lock held) until pred() holds or the guard runs out.
template <class Pred>
::testing::AssertionResult wait_on(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, Pred pred,
                                   const std::string& what, int guard_ms = hang_guard_ms()) {
  if (cond.wait_for(lock, std::chrono::milliseconds(guard_ms), pred)) return ::testing::AssertionSuccess();
  return gave_up(what, guard_ms);
}

// The guard of a long piece of work (a count of records, cycles or messages):
// it gives up only when the work has not moved for the hang guard's time,
// however long the whole of it takes on a slow machine. going(reached) is
// called with what the work has reached on each pass of its loop.
class ProgressGuard {
 public:
  ProgressGuard(std::string what, long long goal, int guard_ms = hang_guard_ms())
      : what_(std::move(what)), goal_(goal), guard_ms_(guard_ms), moved_(std::chrono::steady_clock::now()) {}

  // Whether to go on waiting: false once `reached` meets the goal, or once
  // it has stood still for the guard's time (result() then fails).
  bool going(long long reached) {
    const auto now = std::chrono::steady_clock::now();
    if (reached != reached_) {
      reached_ = reached;
      moved_ = now;
    }
    if (reached >= goal_) return false;
    if (now - moved_ < std::chrono::milliseconds(guard_ms_)) return true;
    stalled_ = true;
    return false;
  }

  // Success, or a failure that says how far the work came.
  ::testing::AssertionResult result() const {
    if (!stalled_) return ::testing::AssertionSuccess();
    return gave_up(what_ + ": nothing moved at " + std::to_string(reached_) + " of " + std::to_string(goal_),
                   guard_ms_);
  }

 private:
  std::string what_;
  long long goal_;
  int guard_ms_;
  long long reached_ = -1;
  std::chrono::steady_clock::time_point moved_;
  bool stalled_ = false;
};

// Polls measure() (records, cycles or messages done) every `poll_ms` until
// it reaches `goal`, under a ProgressGuard.
template <class Measure>
::testing::AssertionResult wait_progress(Measure measure, long long goal, const std::string& what,
                                         int guard_ms = hang_guard_ms(), int poll_ms = 1) {
  ProgressGuard guard(what, goal, guard_ms);
  while (guard.going(measure())) std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  return guard.result();
}

// For waits whose failure would leave a thread blocked for good: ends the
// process (naming what did not come) instead of returning.
template <class Pred>
void must_happen(Pred pred, const std::string& what, int guard_ms = hang_guard_ms()) {
  if (!wait_until(pred, what, guard_ms)) std::_Exit(1);
}

// A Join, bounded by the guard: join() runs on a thread of its own and its result is returned
// once it is back. A Join that does not return ends the process, naming `what` (the thread
// inside it could not be ended, nor the object released under it).
template <class JoinCall>
int bounded_join_call(JoinCall join, const std::string& what) {
  std::atomic<int> result{0};
  std::atomic<bool> returned{false};
  std::thread joiner([&] {
    result.store(join());
    returned.store(true);
  });
  must_happen([&] { return returned.load(); }, what);
  joiner.join();
  return result.load();
}

// An API object's Join, bounded by the guard.
template <class Api>
int bounded_join(Api* api, const std::string& what) {
  return bounded_join_call([api] { return api->Join(); }, what);
}

// Seconds on the monotonic clock: the clock of the library's timers and of
// the test front's stamps (Python's time.monotonic).
inline double monotonic_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds a thread of a test may wait for a processor on a machine whose
// processors are busy with other work at a higher priority.
inline double scheduling_allowance_s() { return 5.0 * hang_guard_ms() / 30000; }

// The measured `elapsed_s` against a promised time: at least `at_least_s`
// (by default 80 % of the promise, for the timers' granularity), at most
// three times the promise plus the scheduling allowance.
inline ::testing::AssertionResult within_promise(double elapsed_s, double promised_s, double at_least_s = -1) {
  if (at_least_s < 0) at_least_s = 0.8 * promised_s;
  const double at_most_s = 3 * promised_s + scheduling_allowance_s();
  if (elapsed_s >= at_least_s && elapsed_s <= at_most_s) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << elapsed_s << " s is not within " << at_least_s << " .. " << at_most_s
                                       << " s of the promised " << promised_s << " s";
}

}  // namespace velotest
