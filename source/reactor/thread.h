#pragma once
// Threads, mutexes, semaphores and the process-wide microsecond clock.

#include <atomic>
#include <cstdint>

#include "platform/thread.h"

namespace VeloBase {

// An unnamed mutex, locked without time-out. Recursive: the owning thread may
// lock it again (and unlocks it as often).
class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock();
  void unlock();
  bool try_lock();

 private:
  plat::MutexStore m_mutex;
};

// Holds a Mutex for the length of a scope.
class MutexGuard {
 public:
  explicit MutexGuard(Mutex& mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~MutexGuard() { m_mutex.unlock(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  Mutex& m_mutex;
};

// A counting semaphore with maximum count 0x7fffffff.
class Semaphore {
 public:
  static constexpr int kMaxCount = 0x7fffffff;

  explicit Semaphore(const int& initial_count = 0);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void post();
  // Waits without time-out.
  void wait();
  // Waits at most the given time; true when a count was taken.
  bool wait_for(const std::uint64_t& microseconds);
  bool try_wait();

 private:
  plat::SemaphoreStore m_semaphore;
};

// A thread with overridable hooks. `start` runs on_start, run and on_stop on
// a new operating-system thread; `stop` asks `run` to end; `join` waits for
// the end. A named thread prints "thread [name] [id]\n" when it starts.
// Destroying a Thread neither stops nor joins it: owners stop and join first.
class Thread {
 public:
  static constexpr int kMaxNameLength = 124;

  explicit Thread(const char* name = nullptr);
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Sets running and starts the thread; returns once the new thread has
  // recorded its id. Returns the thread handle, 0 when no thread could be
  // created (running is then cleared again). A Thread starts at most once.
  plat::ThreadHandle start();
  // Clears running; the loop of `run` ends at its next test of the flag.
  void stop();
  // Waits until the thread has ended. Returns at once when it has already
  // been joined, was never started, or when called on the thread itself.
  void join();

  static void sleep(const int& milliseconds);

  bool running() const { return m_running.load(std::memory_order_acquire); }
  std::uint32_t thread_id() const { return m_thread_id.load(std::memory_order_acquire); }
  bool is_current_thread() const;
  const char* name() const { return m_name; }
  plat::ThreadHandle handle() const { return m_handle; }

 protected:
  // Calls step while running is set, then returns 0.
  virtual int run();
  virtual void step() {}
  virtual void on_start() {}
  virtual void on_stop() {}

 private:
  static void* thread_main(void* self);

  std::atomic<bool> m_running{false};
  plat::ThreadHandle m_handle = 0;
  std::atomic<std::uint32_t> m_thread_id{0};
  char m_name[kMaxNameLength + 1];
  Semaphore* m_started = nullptr;  // set only during start
  Mutex m_join_lock;
  bool m_joined = false;
};

// Microseconds of the monotonic clock, rounded to the nearest microsecond.
// Values are comparable across the threads of the process.
std::uint64_t current_micros();

// The socket library needs no start-up on this platform: both return 0.
int socket_startup();
int socket_cleanup();

namespace test_hooks {
// Forgets the cached counter frequency, so that the next current_micros
// queries it again (for tests that inject a counter).
void reset_clock_frequency();
}  // namespace test_hooks

}  // namespace VeloBase
