#pragma once
// What a recording callback object of a test shares: the callbacks record
// under one lock (add), the test waits on what was recorded (wait, bounded by
// the hang guard) and reads it under the same lock (locked).

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "support/wait.h"

namespace velotest {

class Recorder {
 public:
  ::testing::AssertionResult wait(const std::function<bool()>& done, int ms = hang_guard_ms()) {
    std::unique_lock<std::mutex> lock(mutex);
    return wait_on(cond, lock, done, "a condition on the recorded callbacks", ms);
  }
  template <class F>
  auto locked(F f) {
    std::lock_guard<std::mutex> lock(mutex);
    return f();
  }

  std::mutex mutex;
  std::condition_variable cond;

 protected:
  // Runs f under the lock, then wakes the waiters.
  void add(const std::function<void()>& f) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      f();
    }
    cond.notify_all();
  }
};

}  // namespace velotest
