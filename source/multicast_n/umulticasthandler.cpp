// The multicast handlers, which run the channels on a reactor (declared in
// umulticastsocket.h).

#include <cstring>

#include "multicast_n/umulticastsocket.h"
#include "reactor/thread.h"

namespace VeloBase {

// ---- MulticastHandlerBase ----

template <class Channel>
MulticastHandlerBase<Channel>::MulticastHandlerBase(ChannelReactor* reactor, Channel* channel)
    : m_reactor(reactor), m_channel(channel) {
  // The timer holds a pointer to this handler, so release must remove it before the handler is
  // gone.
  m_timer = reactor->add_timer(kMulticastTimerId, kMulticastTimerIntervalUs, false, this);
}

// Called from the destructors of the concrete handlers, while their on_timer override still
// exists; in the base destructor it would be too late. The timer goes first because on_timer uses
// the channel that is deleted next.
template <class Channel>
void MulticastHandlerBase<Channel>::release() {
  m_reactor->remove_timer(m_timer);
  // The channel belongs to the reactor's thread: it is closed there.
  m_reactor->run_sync([this] { delete m_channel; });
}

template <class Channel>
std::string MulticastHandlerBase<Channel>::kept_text(const char* text) {
  // The text is copied because joins are repeated long after Init has returned. Null becomes an
  // empty text, and anything beyond kMulticastTextLength characters is cut off.
  return text == nullptr ? std::string() : std::string(text, strnlen(text, kMulticastTextLength));
}

template <class Channel>
void MulticastHandlerBase<Channel>::keep_address(const char* group, const int& port,
                                                 const char* interface_address) {
  m_group = kept_text(group);
  m_interface = kept_text(interface_address);
  m_port = port;
}

// The member definitions are in this source, so other sources can link only against the channel
// types instantiated here.
template class MulticastHandlerBase<UMulticastRecvChannel>;
template class MulticastHandlerBase<UMulticastSendChannel>;
template class MulticastHandlerBase<SimpleUMulticastSender>;

// ---- UMulticastRecvHandler ----

UMulticastRecvHandler::UMulticastRecvHandler(ChannelReactor* reactor, UMULTICAST::MulticastCallBack* callback,
                                             const int& timeout_us)
    : MulticastHandlerBase(reactor, new UMulticastRecvChannel(reactor, callback, timeout_us)) {}

UMulticastRecvHandler::UMulticastRecvHandler(ChannelReactor* reactor, UMULTICAST::MulticastCallBack* callback,
                                             const int& timeout_us, const std::vector<MulticastAdapter>& adapters)
    : MulticastHandlerBase(reactor, new UMulticastRecvChannel(reactor, callback, timeout_us, adapters)) {}

UMulticastRecvHandler::~UMulticastRecvHandler() { release(); }

// Only stores the address; the last two arguments are ignored. New values take effect at the next
// join, not on a group already joined.
void UMulticastRecvHandler::Init(const char* group, const int& port, const char* source,
                                 const char* interface_address, const char*, int) {
  keep_address(group, port, interface_address);
  m_source = kept_text(source);
}

// No join happens here: on_timer makes the first attempt, so a failure is not reported to the
// caller but tried again at a later tick.
void UMulticastRecvHandler::Start() { m_timer->enabled.store(true); }

void UMulticastRecvHandler::Stop() {
  // Runs on the reactor's thread, where the channel is used. Reason 0 means that the callback
  // hears no OnDisconnected, and with m_joined cleared a later Start joins again.
  m_reactor->run_sync([this] {
    m_timer->enabled.store(false);
    m_joined.store(false, std::memory_order_relaxed);
    m_channel->leave(0);
  });
}

// Out of the group, each tick tries to join; in the group, a tick that finds the channel silent
// for too long leaves it, and the next tick joins again. Without a named interface each attempt
// moves on to the next adapter, so a silent network leads to the others being tried in turn.
bool UMulticastRecvHandler::on_timer(Timer* timer) {
  if (timer->id != kMulticastTimerId) return true;
  if (!m_joined.load(std::memory_order_relaxed)) {
    // A port outside 1..65535 never joins.
    const bool ok = m_port >= 1 && m_port <= 65535 &&
                    m_channel->join(m_group.c_str(), static_cast<short>(m_port), m_source.c_str(),
                                    m_interface.c_str());
    m_joined.store(ok, std::memory_order_relaxed);
  } else if (!m_channel->is_alive()) {
    // Not joined before the leave reports it: whoever hears of the leave sees
    // the handler out of the group.
    m_joined.store(false, std::memory_order_relaxed);
    m_channel->leave(-1);
  }
  return true;
}

// ---- MulticastSendHandlerBase ----

template <class Sender>
void MulticastSendHandlerBase<Sender>::Init(const char* group, const int& port, const char* interface_address) {
  // The base depends on the template parameter, so its members are found only through this->.
  this->keep_address(group, port, interface_address);
}

template <class Sender>
void MulticastSendHandlerBase<Sender>::Start() {
  // A port out of range leaves both the socket unbound and the timer off.
  if (this->m_port < 1 || this->m_port > 65535) return;
  this->m_reactor->run_sync([this] {
    // The cast to short turns 40000 into -25536; the socket's cast to uint16_t restores 40000. If
    // the bind fails the socket stays closed: Send then returns -2, and the timer does not bind
    // again.
    this->m_channel->bind(this->m_group.c_str(), static_cast<short>(this->m_port), this->m_interface.c_str());
  });
  this->m_timer->enabled.store(true);
}

template <class Sender>
int MulticastSendHandlerBase<Sender>::Send(const char* data, const unsigned& length) {
  // Runs on the caller's thread, not through the reactor.
  return this->m_channel->send(data, length);
}

template <class Sender>
bool MulticastSendHandlerBase<Sender>::on_timer(Timer* timer) {
  if (timer->id == kMulticastTimerId) this->m_channel->send_heartbeat();
  return true;
}

template class MulticastSendHandlerBase<UMulticastSendChannel>;
template class MulticastSendHandlerBase<SimpleUMulticastSender>;

// ---- UMulticastSendHandler ----

UMulticastSendHandler::UMulticastSendHandler(ChannelReactor* reactor, CachedFlow* flow, const int& heartbeat_us)
    : MulticastSendHandlerBase(reactor, new UMulticastSendChannel(reactor, flow, heartbeat_us)) {}

UMulticastSendHandler::~UMulticastSendHandler() { release(); }

void UMulticastSendHandler::Stop() {
  // A tick between the two steps does no harm: send_heartbeat finds the socket closed and sends
  // nothing.
  m_reactor->run_sync([this] { m_channel->close(0); });
  m_timer->enabled.store(false);
}

// ---- SimpleUMulticastSendHandler ----

SimpleUMulticastSendHandler::SimpleUMulticastSendHandler(ChannelReactor* reactor, const int& heartbeat_us)
    : MulticastSendHandlerBase(reactor, new SimpleUMulticastSender(heartbeat_us)) {}

SimpleUMulticastSendHandler::~SimpleUMulticastSendHandler() { release(); }

void SimpleUMulticastSendHandler::Stop() {
  // Closing and switching off the timer form a single step on the reactor's thread.
  m_reactor->run_sync([this] {
    m_channel->close();
    m_timer->enabled.store(false);
  });
}

}  // namespace VeloBase
