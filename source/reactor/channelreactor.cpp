#include "reactor/channelreactor.h"

namespace VeloBase {

// ---- Channel ----

Channel::~Channel() {
  if (m_reactor != nullptr) m_reactor->forget_channel(this);
}

// ---- InformChannel ----

InformChannel::InformChannel(ChannelReactor* reactor) : Channel(reactor), m_wake(plat::wake_create()) {}

InformChannel::~InformChannel() { plat::wake_close(m_wake); }

int InformChannel::handle_read() {
  plat::wake_drain(m_wake);
  m_drains.store(m_drains.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return 0;
}

int InformChannel::handle_write() {
  if (m_reactor->wake_gate().request() && m_wake != NO_SOCKET) {
    if (plat::wake_signal(m_wake)) m_signals.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

// ---- ChannelReactor ----

ChannelReactor::ChannelReactor(const char* name, const int& hot_period_us)
    : Reactor(name), m_hot_period(hot_period_us), m_inform(this) {
  m_inform.m_suspended = true;
}

ChannelReactor::~ChannelReactor() {
  while (Channel* channel = m_channels.head()) {
    unlink(channel);
    channel->m_reactor = nullptr;
  }
  m_inform.m_reactor = nullptr;  // its destructor has nothing to drop
}

void ChannelReactor::register_channel(Channel* channel) { post_event(EVENT_REGISTER_CHANNEL, channel); }

void ChannelReactor::unregister_channel(Channel* channel) { post_event_sync(EVENT_UNREGISTER_CHANNEL, channel); }

void ChannelReactor::wake() { m_inform.handle_write(); }

void ChannelReactor::notify(const bool& wake) {
  if (wake && !is_current_thread()) {
    m_inform.handle_write();
    return;
  }
  m_hot_deadline.store(current_micros() + static_cast<std::uint64_t>(m_hot_period), std::memory_order_relaxed);
}

void ChannelReactor::unlink(Channel* channel) {
  m_channels.remove(channel);
  channel->m_linked = false;
  if (channel->m_reactor_lent) {
    channel->m_reactor = nullptr;
    channel->m_reactor_lent = false;
  }
}

void ChannelReactor::forget_channel(Channel* channel) {
  drop_events(channel);
  if (!channel->m_linked) return;
  if (channel == m_serving) m_serving_removed = true;
  unlink(channel);
}

int ChannelReactor::handle_event(Event* event, void* param) {
  Channel* channel = static_cast<Channel*>(param);
  switch (event->type) {
    case EVENT_REGISTER_CHANNEL:
      if (channel == nullptr || channel->m_linked) return 0;
      if (channel->m_reactor == nullptr) {
        channel->m_reactor = this;
        channel->m_reactor_lent = true;
      }
      if (channel->suspended())
        m_channels.push_back(channel);
      else
        m_channels.push_front(channel);
      channel->m_linked = true;
      channel->on_registered();
      return 0;
    case EVENT_UNREGISTER_CHANNEL:
      if (channel == nullptr || !channel->m_linked) return 0;
      if (channel == m_serving) m_serving_removed = true;
      unlink(channel);
      return 0;
    case EVENT_RESUME_CHANNEL:
      if (channel == nullptr || !channel->m_linked || channel->get_socket() == NO_SOCKET) return 0;
      m_channels.remove(channel);
      channel->m_suspended = false;
      m_channels.push_front(channel);
      return 0;
    case EVENT_SUSPEND_CHANNEL:
      if (channel == nullptr || !channel->m_linked || channel->get_socket() == NO_SOCKET) return 0;
      m_channels.remove(channel);
      channel->m_suspended = true;
      m_channels.push_back(channel);
      return 0;
    default:
      return Reactor::handle_event(event, param);
  }
}

namespace {
bool contains(const Socket* set, int count, Socket socket) {
  for (int i = 0; i < count; ++i)
    if (set[i] == socket) return true;
  return false;
}
bool is_ready(const plat::WaitItem* items, int begin, int end, Socket socket, unsigned what) {
  for (int i = begin; i < end; ++i)
    if (items[i].socket == socket) return (items[i].ready & what) != 0;
  return false;
}
}  // namespace

bool ChannelReactor::poll_channels(const bool& keep_awake) {
  // The reactor's own list, filled anew for the sockets of this pass: one on
  // the stack would be set up whole on every pass, a thousand times a second
  // when idle.
  plat::WaitItem* const items = m_wait_items;
  Socket reads[kMaxSocketsPerSet], writes[kMaxSocketsPerSet];
  int read_count = 0, write_count = 0;
  // Sockets beyond 64 per set wait for a later pass.
  for (Channel* channel = m_channels.head(); channel != nullptr; channel = channel->m_next) {
    Socket read = NO_SOCKET, write = NO_SOCKET;
    channel->get_sockets(read, write);
    if (read != NO_SOCKET && read_count < kMaxSocketsPerSet && !contains(reads, read_count, read))
      reads[read_count++] = read;
    if (write != NO_SOCKET && write_count < kMaxSocketsPerSet && !contains(writes, write_count, write))
      writes[write_count++] = write;
  }
  for (int i = 0; i < read_count; ++i) {
    items[i].socket = reads[i];
    items[i].wanted = plat::WAIT_READ;
  }
  for (int i = 0; i < write_count; ++i) {
    items[read_count + i].socket = writes[i];
    items[read_count + i].wanted = plat::WAIT_WRITE;
  }
  const int total = read_count + write_count;
  // A pass whose handlers did work may have left packages unread (a poll reads at most so
  // many per flow), and callbacks slower than the hot period may have outlived the deadline
  // that the previous pass set: the wait then looks and goes on without sleeping.
  const bool hot = keep_awake || current_micros() <= m_hot_deadline.load(std::memory_order_relaxed);
  m_last_wait_slept = !hot;
  int ready;
  if (!hot && wake_gate().enter_wait()) {
    ready = plat::wait_sockets(items, total, kIdleWaitUs);
    wake_gate().leave_wait();
  } else {
    ready = plat::wait_sockets(items, total, 0);
  }
  if (ready <= 0) {
    // Nothing came in during the hot period: let another ready thread run
    // before the next look. The thread this reactor just woke (the API
    // thread a received package is for) is often queued on this same
    // processor, and would otherwise wait until the hot period ends.
    if (hot) plat::yield_thread();
    return false;
  }

  for (Channel* channel = m_channels.head(); channel != nullptr; channel = m_channels.cursor) {
    m_channels.cursor = channel->m_next;
    Socket read = NO_SOCKET, write = NO_SOCKET;
    channel->get_sockets(read, write);
    if (read != NO_SOCKET && is_ready(items, 0, read_count, read, plat::WAIT_READ)) {
      m_serving = channel;
      m_serving_removed = false;
      const int result = channel->handle_read();
      m_serving = nullptr;
      // A channel that closed or unregistered itself is not asked to write.
      if (result < 0 || m_serving_removed) continue;
    }
    if (write != NO_SOCKET && is_ready(items, read_count, total, write, plat::WAIT_WRITE)) channel->handle_write();
  }
  m_channels.cursor = nullptr;
  return true;
}

int ChannelReactor::run() {
  open_queue();
  Event event;
  event.type = EVENT_REGISTER_CHANNEL;
  handle_event(&event, &m_inform);
  while (running()) {
    const bool handled = dispatch_events();
    const bool due = fire_timers();
    const bool work = poll_handlers();
    const bool active = poll_channels(work);
    // Any activity keeps the next waits from sleeping for a hot period.
    if (active || handled || due || work) notify(false);
    count_pass(m_last_wait_slept);
  }
  event.type = EVENT_UNREGISTER_CHANNEL;
  handle_event(&event, &m_inform);
  close_queue();
  return 0;
}

// ---- ChannelInformer ----

void ChannelInformer::notify(const bool& wake) {
  if (m_channel->suspended() && m_channel->get_socket() != NO_SOCKET) {
    if (m_reactor->is_current_thread()) {
      Event event;
      event.type = EVENT_RESUME_CHANNEL;
      m_reactor->handle_event(&event, m_channel);
    } else {
      m_reactor->post_event(EVENT_RESUME_CHANNEL, m_channel);
    }
  }
  m_reactor->notify(wake);
}

}  // namespace VeloBase
