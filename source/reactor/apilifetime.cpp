#include "reactor/apilifetime.h"

#include "platform/assertion.h"
#include "platform/thread.h"

namespace VeloBase {

void ApiLifetime::add_own_thread(std::uint32_t id, bool waited) {
  bool added = false;
  for (std::atomic<std::uint32_t>& slot : m_own_threads) {
    std::uint32_t free = 0;
    if (slot.compare_exchange_strong(free, id)) {
      added = true;
      break;
    }
  }
  VELO_ASSERT(added);
  if (waited) m_waited.store(true);
}

void ApiLifetime::remove_own_thread(std::uint32_t id) {
  for (std::atomic<std::uint32_t>& slot : m_own_threads) {
    std::uint32_t expected = id;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

bool ApiLifetime::on_own_thread() const {
  const std::uint32_t current = plat::current_thread_id();
  for (const std::atomic<std::uint32_t>& slot : m_own_threads)
    if (slot.load() == current) return true;
  return false;
}

ApiLifetime::JoinTicket ApiLifetime::enter_join() {
  JoinTicket ticket;
  if (on_own_thread()) {
    ticket.m_at_once = -1;
  } else if (m_waited.load() && !m_releasing.load()) {
    ticket.m_state = m_join;
  }
  return ticket;
}

int ApiLifetime::JoinTicket::wait() const {
  if (m_state == nullptr) return m_at_once;
  std::unique_lock<std::mutex> lock(m_state->mutex);
  m_state->released_cond.wait(lock, [&] { return m_state->released; });
  return 0;
}

bool ApiLifetime::JoinTicket::wait_for(std::chrono::milliseconds slice, int* result) const {
  if (m_state == nullptr) {
    *result = m_at_once;
    return true;
  }
  std::unique_lock<std::mutex> lock(m_state->mutex);
  if (!m_state->released_cond.wait_for(lock, slice, [&] { return m_state->released; })) return false;
  *result = 0;
  return true;
}

int ApiLifetime::join() {
  // Counted before anything of the object is read, and until the share is taken. The count
  // and Release's mark are both sequentially consistent: either this Join sees that Release has
  // begun, or Release sees the count and waits for it.
  m_joins_entering.fetch_add(1);
  if (m_entering_probe) m_entering_probe();
  const JoinTicket ticket = enter_join();
  m_joins_entering.fetch_sub(1);
  // From here on only the ticket is read: the object may be gone.
  return ticket.wait();
}

void ApiLifetime::begin_release() { m_releasing.store(true); }

void ApiLifetime::end_release(std::initializer_list<std::unique_ptr<ChannelReactor>*> reactors) {
  for (std::unique_ptr<ChannelReactor>* reactor : reactors) {
    if (*reactor == nullptr) continue;
    (*reactor)->stop();
    (*reactor)->join();
    reactor->reset();
  }
  std::shared_ptr<JoinState> state = m_join;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->released = true;
  }
  state->released_cond.notify_all();
  while (m_joins_entering.load() != 0) plat::yield_thread();
}

void stop_api_reactor(ChannelReactor* reactor, Handler* handler) {
  if (reactor == nullptr) return;
  reactor->remove_handler(handler);
  reactor->stop();
  reactor->join();
}

}  // namespace VeloBase
