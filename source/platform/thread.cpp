/*
 * Maps threads, mutexes, semaphores and sleeps onto pthreads, POSIX semaphores and the system
 * clock. Callers hold plain byte stores: an init call constructs the system object inside the
 * bytes, and the later calls cast the same bytes back. Init must therefore come before any other
 * use of a store, and destroy after the last one.
 */
#include "platform/thread.h"

#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <ctime>
#include <new>

#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <unistd.h>

#include "platform/assertion.h"

namespace VeloBase::plat {

// A platform whose types are larger or more strictly aligned than the stores stops compiling here,
// rather than writing past the bytes at run time.
static_assert(sizeof(pthread_t) <= sizeof(ThreadHandle));
static_assert(sizeof(pthread_mutex_t) <= sizeof(MutexStore::bytes));
static_assert(alignof(pthread_mutex_t) <= alignof(MutexStore));
static_assert(sizeof(sem_t) <= sizeof(SemaphoreStore::bytes));
static_assert(alignof(sem_t) <= alignof(SemaphoreStore));

namespace {
pthread_mutex_t* as_mutex(MutexStore& m) { return reinterpret_cast<pthread_mutex_t*>(m.bytes); }
sem_t* as_sem(SemaphoreStore& s) { return reinterpret_cast<sem_t*>(s.bytes); }
pthread_t as_pthread(ThreadHandle h) { return static_cast<pthread_t>(h); }

// Signals that report a fault of the thread itself stay deliverable.
void block_async_signals(sigset_t& previous) {
  sigset_t set;
  sigfillset(&set);
  // A fault raised while its signal is blocked would end the process without running the installed
  // handler.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &previous);
}
}  // namespace

bool thread_create(ThreadEntry entry, void* arg, ThreadHandle& handle) {
  sigset_t previous;
  block_async_signals(previous);  // the new thread inherits the mask
  pthread_t thread;
  int rc = pthread_create(&thread, nullptr, entry, arg);
  // Restored before the result is looked at, so the caller gets its own mask back even when
  // creation failed.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (rc != 0) {
    handle = 0;
    return false;
  }
  handle = static_cast<ThreadHandle>(thread);
  return true;
}

int thread_join(ThreadHandle handle) { return pthread_join(as_pthread(handle), nullptr); }

void thread_detach(ThreadHandle handle) { pthread_detach(as_pthread(handle)); }

// Asked on every reactor call: read once per thread, never a system call
// after. A forked child's only thread has an id of its own: it asks again.
namespace {
thread_local std::uint32_t t_thread_id = 0;
void forget_thread_id() { t_thread_id = 0; }
// The child handler runs in the forked child on its one thread, so it clears the cached id that
// this thread inherited.
[[maybe_unused]] const int t_fork_hook = pthread_atfork(nullptr, nullptr, forget_thread_id);
}  // namespace

std::uint32_t current_thread_id() {
  if (t_thread_id == 0) t_thread_id = static_cast<std::uint32_t>(gettid());
  return t_thread_id;
}

void sleep_us(std::int64_t microseconds) {
  if (microseconds <= 0) return;
  timespec request{static_cast<time_t>(microseconds / 1000000),
                   static_cast<long>((microseconds % 1000000) * 1000)};
  // Receives the unslept time when a signal interrupts the sleep, so a retry sleeps only the rest.
  timespec remaining;
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

// Widened before multiplying: as an int, the product would overflow above 2147483 milliseconds.
void sleep_ms(int milliseconds) { sleep_us(static_cast<std::int64_t>(milliseconds) * 1000); }

void yield_thread() { sched_yield(); }

void mutex_init(MutexStore& mutex) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(new (mutex.bytes) pthread_mutex_t, &attr);
  pthread_mutexattr_destroy(&attr);
  VELO_ASSERT(rc == 0);
}

void mutex_destroy(MutexStore& mutex) { pthread_mutex_destroy(as_mutex(mutex)); }
void mutex_lock(MutexStore& mutex) { pthread_mutex_lock(as_mutex(mutex)); }
void mutex_unlock(MutexStore& mutex) { pthread_mutex_unlock(as_mutex(mutex)); }
// Also succeeds when the calling thread already holds the mutex; each success needs its own
// unlock.
bool mutex_try_lock(MutexStore& mutex) { return pthread_mutex_trylock(as_mutex(mutex)) == 0; }

void semaphore_init(SemaphoreStore& semaphore, unsigned initial_count) {
  int rc = sem_init(new (semaphore.bytes) sem_t, 0, initial_count);
  VELO_ASSERT(rc == 0);
}

void semaphore_destroy(SemaphoreStore& semaphore) { sem_destroy(as_sem(semaphore)); }

void semaphore_wait(SemaphoreStore& semaphore) {
  while (sem_wait(as_sem(semaphore)) != 0 && errno == EINTR) {
  }
}

bool semaphore_wait_for(SemaphoreStore& semaphore, std::uint64_t microseconds) {
  timespec deadline;
  // sem_timedwait takes an absolute CLOCK_REALTIME time, so retries after a signal keep the same
  // deadline.
  clock_gettime(CLOCK_REALTIME, &deadline);
  // Carries whole seconds out of the nanoseconds, which must stay below one billion: at 900000000
  // ns, a wait of 1200000 us gives ns = 1100000000, so 1 + 1 seconds are added and 100000000 ns
  // remain.
  std::uint64_t ns = static_cast<std::uint64_t>(deadline.tv_nsec) + (microseconds % 1000000) * 1000;
  deadline.tv_sec += static_cast<time_t>(microseconds / 1000000 + ns / 1000000000);
  deadline.tv_nsec = static_cast<long>(ns % 1000000000);
  for (;;) {
    if (sem_timedwait(as_sem(semaphore), &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool semaphore_try_wait(SemaphoreStore& semaphore) {
  for (;;) {
    if (sem_trywait(as_sem(semaphore)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Posting beyond the maximum count fails with EOVERFLOW and changes nothing.
void semaphore_post(SemaphoreStore& semaphore) { sem_post(as_sem(semaphore)); }

}  // namespace VeloBase::plat
