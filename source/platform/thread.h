#pragma once
// Operating-system threads, mutexes and semaphores (pthreads and POSIX
// semaphores). The rest of the library reaches them only through this layer.

#include <cstdint>

namespace VeloBase::plat {

using ThreadHandle = std::uint64_t;  // 0: no thread
using ThreadEntry = void* (*)(void*);

// Starts a thread running entry(arg) with the default stack size. Asynchronous
// signals are blocked in the new thread (the host process, e.g. the Python
// interpreter, handles them on its main thread). Returns false when the
// thread could not be created.
bool thread_create(ThreadEntry entry, void* arg, ThreadHandle& handle);
// Waits until the thread has ended and releases it. Returns 0 or an errno.
int thread_join(ThreadHandle handle);
// Releases a thread that nobody will join.
void thread_detach(ThreadHandle handle);
// The kernel's id of the calling thread (what tools like top show), read
// from the kernel once per thread.
std::uint32_t current_thread_id();
// Suspends the calling thread; interrupted sleeps are resumed.
void sleep_ms(int milliseconds);
void sleep_us(std::int64_t microseconds);
// Gives up the processor to another ready thread.
void yield_thread();

// Storage for a recursive mutex.
struct MutexStore {
  alignas(16) unsigned char bytes[64];
};
void mutex_init(MutexStore& mutex);
void mutex_destroy(MutexStore& mutex);
void mutex_lock(MutexStore& mutex);
void mutex_unlock(MutexStore& mutex);
bool mutex_try_lock(MutexStore& mutex);

// Storage for an unnamed counting semaphore (maximum count 0x7fffffff).
struct SemaphoreStore {
  alignas(16) unsigned char bytes[64];
};
void semaphore_init(SemaphoreStore& semaphore, unsigned initial_count);
void semaphore_destroy(SemaphoreStore& semaphore);
// Waits without time-out; interrupted waits are resumed.
void semaphore_wait(SemaphoreStore& semaphore);
// Waits at most the given number of microseconds; true when a count was taken.
bool semaphore_wait_for(SemaphoreStore& semaphore, std::uint64_t microseconds);
bool semaphore_try_wait(SemaphoreStore& semaphore);
void semaphore_post(SemaphoreStore& semaphore);

}  // namespace VeloBase::plat
