#include "reactor/apilifetime.h"

#include "platform/thread.h"

namespace VeloBase {

bool ApiLifetime::on_api_thread() const {
  const std::uint32_t id = m_api_thread.load(std::memory_order_acquire);
  return id != 0 && id == plat::current_thread_id();
}

int ApiLifetime::join() {
  // Announced first: Release does not free the object while a Join still reads it.
  m_joins_entering.fetch_add(1, std::memory_order_acq_rel);
  const bool inside = on_api_thread();
  if (inside || m_api_thread.load(std::memory_order_acquire) == 0) {
    m_joins_entering.fetch_sub(1, std::memory_order_acq_rel);
    return inside ? -1 : 0;
  }
  std::shared_ptr<JoinState> state = m_join;
  m_joins_entering.fetch_sub(1, std::memory_order_acq_rel);
  // From here on only the share of the state is read: the object may be gone.
  std::unique_lock<std::mutex> lock(state->mutex);
  state->released_cond.wait(lock, [&] { return state->released; });
  return 0;
}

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
  while (m_joins_entering.load(std::memory_order_acquire) != 0) plat::yield_thread();
}

void stop_api_reactor(ChannelReactor* reactor, Handler* handler) {
  if (reactor == nullptr) return;
  reactor->remove_handler(handler);
  reactor->stop();
  reactor->join();
}

}  // namespace VeloBase
