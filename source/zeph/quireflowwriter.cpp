/*
 * Wraps the base writer's calls in an optional spin lock that spans begin to end, so every begin
 * needs its end on the same writer. Each commit then posts the reactor's semaphore, after the
 * append, so that the woken thread finds the package.
 */
#include "zeph/quireflowwriter.h"

#include "platform/thread.h"

namespace VeloBase {

QuireFlowWriter::QuireFlowWriter(uReactor* reactor, ZephFlow* flow, const bool& by_reference, bool locking)
    : ZephFlowWriter(flow, by_reference), m_locking(locking), m_reactor(reactor) {}

QuireFlowWriter::~QuireFlowWriter() = default;

void QuireFlowWriter::lock() {
  if (!m_locking) return;
  // A failed exchange stores the value it saw in expected; without the reset to 0, the next try
  // would match 1 and enter a held lock.
  for (int expected = 0; !m_lock.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                                       std::memory_order_relaxed);
       expected = 0)
    plat::yield_thread();
}

void QuireFlowWriter::unlock() { m_lock.store(0, std::memory_order_release); }

ZephNode* QuireFlowWriter::begin(const uint16_t& tag) {
  lock();
  return ZephFlowWriter::begin(tag);
}

int QuireFlowWriter::end() {
  const int result = ZephFlowWriter::end();
  unlock();
  return result;
}

int QuireFlowWriter::write_tree(const ZephNode::Header* node, const bool& by_reference) {
  lock();
  const int result = ZephFlowWriter::write_tree(node, by_reference);
  unlock();
  return result;
}

int QuireFlowWriter::commit(uint16_t length) {
  const int result = ZephFlowWriter::commit(length);
  if (m_reactor) m_reactor->semaphore()->post();
  return result;
}

}  // namespace VeloBase
