#pragma once
// When another thread must wake a reactor out of its idle wait: only while the
// reactor is in that wait (or entering it), and once per wait. A request while
// the reactor is running costs two atomic operations and no system call; a
// request that comes just as the reactor enters its wait is never lost.
//
//   reactor thread:  if (gate.enter_wait()) { wait up to 1 ms for a signal; gate.leave_wait(); }
//   other threads:   give work, then  if (gate.request()) signal();

#include <atomic>

namespace VeloBase {

class WakeGate {
 public:
  // Work was given to the reactor. True when the reactor is waiting and this
  // caller must signal it; of the requests during one wait, one gets true.
  bool request() {
    m_pending.store(true, std::memory_order_seq_cst);
    return m_waiting.load(std::memory_order_seq_cst) && m_waiting.exchange(false, std::memory_order_seq_cst);
  }

  // The reactor's thread, before it waits. False when work was requested
  // since the last call: the reactor makes another pass instead of waiting.
  // (A request that raced with this may still signal; the signal then ends
  // the next wait early, which costs one pass.)
  bool enter_wait() {
    m_waiting.store(true, std::memory_order_seq_cst);
    if (m_pending.exchange(false, std::memory_order_seq_cst)) {
      m_waiting.store(false, std::memory_order_seq_cst);
      return false;
    }
    return true;
  }

  // The reactor's thread, after the wait, woken or not.
  void leave_wait() { m_waiting.store(false, std::memory_order_seq_cst); }

  bool waiting() const { return m_waiting.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> m_pending{false};
  std::atomic<bool> m_waiting{false};
};

}  // namespace VeloBase
