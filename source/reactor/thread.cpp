/*
 * Wraps the platform's mutexes, semaphores and threads, and turns its raw counter into
 * microseconds. A starting thread records its id and releases its starter before it runs on_start,
 * run and on_stop in that order. Stopping only clears a flag that run tests, so an owner calls
 * stop first and join after it. The counter frequency is cached process-wide until the test hook
 * clears it.
 */
#include "reactor/thread.h"

#include <cstdio>
#include <cstring>

#include "platform/assertion.h"
#include "platform/clock.h"

namespace VeloBase {

// ---- Mutex, Semaphore ----

Mutex::Mutex() { plat::mutex_init(m_mutex); }
Mutex::~Mutex() { plat::mutex_destroy(m_mutex); }
void Mutex::lock() { plat::mutex_lock(m_mutex); }
void Mutex::unlock() { plat::mutex_unlock(m_mutex); }
bool Mutex::try_lock() { return plat::mutex_try_lock(m_mutex); }

Semaphore::Semaphore(const int& initial_count) {
  VELO_ASSERT(initial_count >= 0);
  plat::semaphore_init(m_semaphore, static_cast<unsigned>(initial_count));
}
Semaphore::~Semaphore() { plat::semaphore_destroy(m_semaphore); }
void Semaphore::post() { plat::semaphore_post(m_semaphore); }
void Semaphore::wait() { plat::semaphore_wait(m_semaphore); }
bool Semaphore::wait_for(const std::uint64_t& microseconds) {
  return plat::semaphore_wait_for(m_semaphore, microseconds);
}
bool Semaphore::try_wait() { return plat::semaphore_try_wait(m_semaphore); }

// ---- Thread ----

Thread::Thread(const char* name) {
  m_name[0] = '\0';
  if (name != nullptr) {
    std::strncpy(m_name, name, kMaxNameLength);
    // strncpy writes no terminator when the name has 124 characters or more; this index is the
    // buffer's last byte.
    m_name[kMaxNameLength] = '\0';
  }
}

Thread::~Thread() {
  MutexGuard guard(m_join_lock);
  // A handle never joined is detached, so that the system can release the thread's resources when
  // it ends.
  if (m_handle != 0 && !m_joined) plat::thread_detach(m_handle);
}

plat::ThreadHandle Thread::start() {
  VELO_ASSERT(m_handle == 0);  // a Thread is started once
  Semaphore started(0);
  m_started = &started;
  // Set before the thread exists: run may test the flag at once, and a later store could overwrite
  // an early stop.
  m_running.store(true, std::memory_order_release);
  plat::ThreadHandle handle = 0;
  if (!plat::thread_create(&Thread::thread_main, this, handle)) {
    m_running.store(false, std::memory_order_release);
    m_started = nullptr;
    return 0;
  }
  // The new thread records its own id before anything else, so that a
  // reactor can always recognise its own thread.
  started.wait();
  m_started = nullptr;
  m_handle = handle;
  return handle;
}

void Thread::stop() { m_running.store(false, std::memory_order_release); }

void Thread::join() {
  if (is_current_thread()) return;
  // Held during the wait: a second caller blocks here, then finds m_joined set and does not join
  // the handle twice.
  MutexGuard guard(m_join_lock);
  if (m_handle == 0 || m_joined) return;
  plat::thread_join(m_handle);
  m_joined = true;
}

void Thread::sleep(const int& milliseconds) { plat::sleep_ms(milliseconds); }

bool Thread::is_current_thread() const {
  std::uint32_t id = thread_id();
  // Id 0 means that no thread has recorded itself yet, so it matches no caller.
  return id != 0 && id == plat::current_thread_id();
}

int Thread::run() {
  while (running()) step();
  return 0;
}

void* Thread::thread_main(void* self) {
  Thread* thread = static_cast<Thread*>(self);
  thread->m_thread_id.store(plat::current_thread_id(), std::memory_order_release);
  thread->m_started->post();
  if (thread->m_name[0] != '\0') {
    std::printf("thread [%s] [%d]\n", thread->m_name, static_cast<int>(thread->thread_id()));
    std::fflush(stdout);
  }
  thread->on_start();
  thread->run();
  thread->on_stop();
  return nullptr;
}

// ---- clock ----

namespace {
std::atomic<std::uint64_t> g_frequency{0};
}

std::uint64_t current_micros() {
  std::uint64_t frequency = g_frequency.load(std::memory_order_acquire);
  if (frequency == 0) {
    std::uint64_t queried = plat::counter_frequency();
    // Zero marks an empty cache and would also divide by zero below.
    if (queried == 0) queried = 1;
    std::uint64_t expected = 0;
    // The first store wins; a thread that lost uses the cached value.
    frequency = g_frequency.compare_exchange_strong(expected, queried, std::memory_order_acq_rel)
                    ? queried
                    : expected;
  }
  std::uint64_t counter = plat::counter_value();
  // Rounds half up without the wide division: 1499 gives 1, 1500 gives 2.
  if (frequency == 1000000000u) return counter / 1000 + (counter % 1000 >= 500 ? 1 : 0);
  // Exact in 128 bits: floor((2 * counter * 10^6 + frequency) / (2 * frequency)),
  // which is counter * 10^6 / frequency rounded half up.
  unsigned __int128 twice = static_cast<unsigned __int128>(counter) * 2000000u + frequency;
  // With frequency 3000000, counter 5 gives 13000000 / 6000000 = 2, and counter 4 gives 11000000 /
  // 6000000 = 1.
  return static_cast<std::uint64_t>(twice / (static_cast<unsigned __int128>(frequency) * 2));
}

int socket_startup() { return 0; }
int socket_cleanup() { return 0; }

namespace test_hooks {
void reset_clock_frequency() { g_frequency.store(0, std::memory_order_release); }
}  // namespace test_hooks

}  // namespace VeloBase
