#pragma once
// A thread with a single waiter: it sleeps on a semaphore of its own and,
// each time the semaphore is posted, runs the poll of one attached handler.
// Writers on any thread post it (QuireFlowWriter does so after each commit);
// posts are counted, so none is lost while the thread is busy.
//
// Owner's order: construct, set m_handler, start; to stop: stop(), one post
// of the semaphore (so that the waiting step returns), join(), then destroy.

#include <memory>

#include "reactor/reactor.h"
#include "reactor/thread.h"

namespace VeloBase {

class uReactor : public Thread {
 public:
  // name null: unnamed. initial_count: posts already counted at the start
  // (0 for a pure wake-up semaphore).
  uReactor(const char* name, int initial_count);
  // Frees the semaphore; the thread must have ended (join) before.
  ~uReactor() override;

  Semaphore* semaphore() { return m_semaphore.get(); }

  // The handler whose poll each wake-up runs; set before the thread starts.
  Handler* m_handler = nullptr;

 protected:
  // Waits for a post, then polls the handler when one is set.
  void step() override;

 private:
  std::unique_ptr<Semaphore> m_semaphore;
};

}  // namespace VeloBase
