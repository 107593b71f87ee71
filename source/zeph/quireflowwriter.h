#pragma once
// A Zeph flow writer that can serialise several writer threads with a spin
// lock and wakes a uReactor after each commit, so that its thread polls the
// flow. With locking on, the lock is held from begin to end (or for one
// write_tree), so each package is committed whole before the next begins.

#include <atomic>

#include "reactor/ureactor.h"
#include "zeph/zephflow.h"

namespace VeloBase {

class QuireFlowWriter : public ZephFlowWriter {
 public:
  // reactor: woken after each commit (not owned; may be null).
  QuireFlowWriter(uReactor* reactor, ZephFlow* flow, const bool& by_reference, bool locking);
  ~QuireFlowWriter() override;

  // Takes the lock when locking, then opens a package as ZephFlowWriter does.
  ZephNode* begin(const uint16_t& tag) override;
  // Closes and commits the package, then releases the lock.
  int end() override;
  // Takes the lock when locking, writes the tree, releases the lock.
  int write_tree(const ZephNode::Header* node, const bool& by_reference) override;
  // Appends to the flow and posts the reactor's semaphore once. Takes no
  // lock: called directly it is not serialised.
  int commit(uint16_t length) override;

  bool m_locking;
  std::atomic<int> m_lock{0};  // 0 free, 1 held
  uReactor* m_reactor;

 private:
  void lock();
  void unlock();
};

}  // namespace VeloBase
