/*
 * Keeps one channel connected by turning its events into timer changes. connect() makes the first
 * attempt, and a failure enables the reconnect timer, which tries again on each tick until an
 * attempt succeeds. on_connected then announces the subscriptions and starts the timer that
 * repeats this; on_disconnected removes that timer and, unless the owner ended the connection,
 * enables reconnection. Removing the reconnect timer before the channel is disconnected is what
 * keeps a session down.
 */
#include "zeph/tcpzephsession.h"

#include <cstring>

#include "platform/assertion.h"
#include "zeph/zephcodec.h"

namespace VeloBase {

TcpZephClientSession::TcpZephClientSession(ChannelReactor* reactor, ZephClientSession* listener)
    : ZephClientSession(reactor, listener), m_channel(std::make_unique<TcpZephClientChannel>(reactor, this)) {}

// The channel goes while the timers' members and the listener are still in use: its disconnect can
// call on_disconnected, so the listener must outlive this session.
TcpZephClientSession::~TcpZephClientSession() {
  remove_timer(m_reconnect_timer);
  remove_timer(m_heartbeat_timer);
  m_channel->disconnect(DISCONNECT_BY_OWNER);
  remove_timer(m_subscribe_timer);  // gone already unless the channel was never registered
  m_channel.reset();
}

// Takes the member by reference and clears it, so a second removal, as when the destructor follows
// disconnect(), does nothing.
void TcpZephClientSession::remove_timer(Timer*& timer) {
  if (timer == nullptr) return;
  m_reactor->remove_timer(timer);
  timer = nullptr;
}

bool TcpZephClientSession::connect(const char* ip, const int& port) {
  // An address longer than the member is refused (left empty), never cut.
  const bool fits = ip == nullptr || strnlen(ip, sizeof m_address) < sizeof m_address;
  // strnlen stops at 64, the member's size: 63 characters fit with their NUL, while 64 give 64 and
  // null is passed instead.
  zeph_copy_text(m_address, sizeof m_address, fits ? ip : nullptr, sizeof m_address);
  m_port = port;
  if (m_heartbeat_timer == nullptr) {
    m_heartbeat_timer = m_reactor->add_timer(kHeartbeatTimerId, kHeartbeatInterval, true, this);
  }
  if (m_reconnect_timer == nullptr) {
    m_reconnect_timer = m_reactor->add_timer(kReconnectTimerId, kReconnectInterval, false, this);
  }
  // Set before the attempt, because the channel may report the failure from inside connect().
  m_first_attempt.store(1, std::memory_order_release);
  if (!m_channel->connect(m_address, m_port)) m_reconnect_timer->enabled.store(true, std::memory_order_release);
  return true;
}

int TcpZephClientSession::disconnect(const int& reason) {
  remove_timer(m_reconnect_timer);
  remove_timer(m_heartbeat_timer);
  m_channel->disconnect(reason);
  return reason;
}

void TcpZephClientSession::publish(ZephFlow* flow, FlowListener* listener) {
  m_channel->publish(flow, listener, nullptr);
}

void TcpZephClientSession::subscribe(ZephFlow* flow) { m_channel->subscribe(flow); }

void TcpZephClientSession::unsubscribe(ZephFlow* flow) { m_channel->unsubscribe(flow); }

// The timer exists only after on_connected has made its own announcement, and is gone before the
// listener hears of a disconnection, although connected() is still true then.
void TcpZephClientSession::announce_subscriptions() {
  if (connected() && m_subscribe_timer != nullptr) m_channel->send_subscriptions();
}

void TcpZephClientSession::on_notify(const int& type, const int& value, void* param) {
  if (m_listener != nullptr) m_listener->on_notify(type, value, param);
}

// The listener is called first, so flows it subscribes in its callback are covered by the
// announcement below.
void TcpZephClientSession::on_connected() {
  if (m_listener != nullptr) m_listener->on_connected();
  m_connected.store(1, std::memory_order_release);
  m_first_attempt.store(0, std::memory_order_release);
  VELO_ASSERT(m_subscribe_timer == NULL);
  m_channel->send_subscriptions();
  m_subscribe_timer = m_reactor->add_timer(kSubscribeTimerId, kSubscribeInterval, true, this);
}

void TcpZephClientSession::on_disconnected(const int& reason) {
  remove_timer(m_subscribe_timer);
  if (reason != 0 && m_port != 0 && m_reconnect_timer != nullptr) {
    m_reconnect_timer->enabled.store(true, std::memory_order_release);
  }
  if (m_listener != nullptr) m_listener->on_disconnected(reason);
  m_connected.store(0, std::memory_order_release);
}

// A failure of the first attempt after connect() is not passed on; it clears the flag, so the
// failures of later retries are.
void TcpZephClientSession::on_connect_failed() {
  if (m_listener != nullptr && m_first_attempt.load(std::memory_order_acquire) == 0) {
    m_listener->on_connect_failed();
  }
  m_first_attempt.store(0, std::memory_order_release);
}

int TcpZephClientSession::handle_event(Event*, void*) { return -1; }

bool TcpZephClientSession::on_timer(Timer* timer) {
  switch (timer->id) {
    case kHeartbeatTimerId:
      // This timer keeps running while the connection is down, hence the test; the subscription
      // timer lives only as long as a connection.
      if (connected()) m_channel->send_heartbeat();
      break;
    case kReconnectTimerId:
      if (m_channel->connect(m_address, m_port)) timer->enabled.store(false, std::memory_order_release);
      break;
    case kSubscribeTimerId:
      m_channel->send_subscriptions();
      break;
    default:
      break;
  }
  return true;
}

}  // namespace VeloBase
