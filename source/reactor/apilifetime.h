#pragma once
// The lifetime handshake of an API object, the one Join and Release of all three API cores use.
//
// The object's own threads are the threads that call into it (an API reactor, the sessions'
// reactors, a dispatch thread); each is added once it runs. Release and Join refuse to run on
// one of them (from inside a callback, where they would wait for their own thread): Release
// returns without doing anything, Join returns -1. Elsewhere Join returns 0 at once while no
// thread it waits for has started, and 0 at once once Release has begun; otherwise it waits
// until Release has ended the object's threads.
//
// A Join reads the object only while it enters: it takes a share of the join state, which
// outlives the object, and waits on that share alone. Release frees the object only once every
// Join that had begun to enter holds its share. A caller that can announce its Join while
// something else keeps Release from beginning, and must wait after letting go of that (the
// binding: Release begins only with the interpreter lock, which a Join lets go of while it
// waits), enters with enter_join and waits on the ticket, which reads nothing of the object.
//
// Threads: any. Join and Release on two threads are safe against each other; Release runs once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "reactor/channelreactor.h"

namespace VeloBase {

class ApiLifetime {
  struct JoinState {
    std::mutex mutex;
    std::condition_variable released_cond;
    bool released = false;
  };

 public:
  static constexpr int kMaxOwnThreads = 8;

  // What a Join answers: at once, or once Release has ended the object's threads.
  class JoinTicket {
   public:
    // Reads only the ticket's share of the join state: the object may be gone.
    int wait() const;
    // The same wait, for at most `slice`: true with the answer in *result once it is
    // there, false when the slice ran out first (the ticket may wait again, or be
    // dropped: a dropped ticket holds nothing up).
    bool wait_for(std::chrono::milliseconds slice, int* result) const;

   private:
    friend class ApiLifetime;
    int m_at_once = 0;
    std::shared_ptr<JoinState> m_state;  // null: m_at_once is the answer
  };

  // A thread of the object's own runs (its id); `waited`: Join waits from now on, until
  // Release. Any thread.
  void add_own_thread(std::uint32_t id, bool waited);
  // The thread, about to end before Release, is no longer the object's own (its id may be
  // given to another thread later).
  void remove_own_thread(std::uint32_t id);
  // True on one of the object's own threads: there Release and Join must not wait.
  bool on_own_thread() const;
  // True from Release's first step on: a hook that runs on a thread of the object then
  // starts nothing new, as Release is ending them all.
  bool releasing() const { return m_releasing.load(std::memory_order_seq_cst); }

  // Join's first step, while the object is sure to be alive.
  JoinTicket enter_join();
  // Join: counted from its start, so that Release does not free the object while it enters.
  int join();

  // Release's first step (after the own-thread check): from here on a Join returns at once.
  void begin_release();
  // Release's last step, once every thread that can call into the object has ended and before
  // the object is freed: stops each of the reactors there is, waits for its thread and deletes
  // it, in this order; then wakes every Join and returns once each that had begun to enter
  // holds its share.
  void end_release(std::initializer_list<std::unique_ptr<ChannelReactor>*> reactors = {});

  // For tests: runs on a Join's thread inside join(), between its count and its share, so a
  // test can hold a Join there; set before any Join.
  void set_entering_probe(std::function<void()> probe) { m_entering_probe = std::move(probe); }

 private:
  std::shared_ptr<JoinState> m_join = std::make_shared<JoinState>();  // outlives the object
  std::atomic<int> m_joins_entering{0};  // Joins between their start and their share of m_join
  std::atomic<std::uint32_t> m_own_threads[kMaxOwnThreads] = {};  // 0: a free slot
  std::atomic<bool> m_waited{false};     // a thread that Join waits for has started
  std::atomic<bool> m_releasing{false};
  std::function<void()> m_entering_probe;
};

// The first step of Release for an object whose callbacks all run on one API reactor: takes
// `handler` off the reactor and ends the reactor's thread, where there is a reactor. From then
// on no callback is made.
void stop_api_reactor(ChannelReactor* reactor, Handler* handler);

}  // namespace VeloBase
