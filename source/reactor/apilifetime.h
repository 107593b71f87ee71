#pragma once
// The lifetime handshake of an API object whose callbacks all run on the thread of
// its API reactor, and the reactors' teardown in its Release.
//
// Release and Join refuse to run on the API reactor's thread (from inside a
// callback, which would wait for itself). Join waits until Release has run; Release
// deletes the object only once every Join that had started holds its own share of
// the state, so that a Join never reads a deleted object. Join and Release on two
// other threads are safe against each other.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "reactor/channelreactor.h"

namespace VeloBase {

class ApiLifetime {
 public:
  // The API reactor runs on the thread `id` (from Init on).
  void set_api_thread(std::uint32_t id) { m_api_thread.store(id, std::memory_order_release); }
  // True on the API reactor's thread. The thread's id tells, not the reactor, which
  // Release may be deleting meanwhile.
  bool on_api_thread() const;
  // Join: -1 on the API reactor's thread; 0 at once where no API reactor was started (a
  // program that joins on an error path before or without a start must not hang); otherwise
  // 0 once Release has run.
  int join();
  // The end of Release: stops each of the reactors there is, waits for its thread and
  // deletes it, in this order; then wakes every Join and returns once each of them has
  // left the object, which may then be deleted.
  void end_release(std::initializer_list<std::unique_ptr<ChannelReactor>*> reactors);

 private:
  struct JoinState {
    std::mutex mutex;
    std::condition_variable released_cond;
    bool released = false;
  };
  std::shared_ptr<JoinState> m_join = std::make_shared<JoinState>();  // outlives the object
  std::atomic<int> m_joins_entering{0};        // Joins between their start and their share of m_join
  std::atomic<std::uint32_t> m_api_thread{0};  // the API reactor's thread, once started
};

// The first step of Release: takes `handler` off the API reactor and ends the reactor's
// thread, where there is a reactor. From then on no callback is made.
void stop_api_reactor(ChannelReactor* reactor, Handler* handler);

}  // namespace VeloBase
