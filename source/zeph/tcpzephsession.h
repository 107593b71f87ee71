#pragma once
// The client's TCP session to one front: it owns one TcpZephClientChannel,
// remembers the front's address, and keeps the connection alive with timers
// on its channel reactor: heartbeats, reconnection after a failure or a lost
// connection, and the announcement of subscriptions. The channel's
// connection events go on to a listener.

#include <cstdint>

#include "reactor/channelreactor.h"
#include "reactor/reactor.h"
#include "zeph/tcpzephchannel.h"

namespace VeloBase {

// The connection events of a Zeph client session; the API's own sessions
// implement it to hear them from their TcpZephClientSession.
class ZephClientSession {
 public:
  ZephClientSession(ChannelReactor* reactor, ZephClientSession* listener)
      : m_reactor(reactor), m_listener(listener) {}
  virtual ~ZephClientSession() = default;
  ZephClientSession(const ZephClientSession&) = delete;
  ZephClientSession& operator=(const ZephClientSession&) = delete;

  // A notification passed on unchanged; nothing in the library raises it.
  virtual void on_notify(const int& type, const int& value, void* param) = 0;
  // The connection is up and registered with the reactor.
  virtual void on_connected() = 0;
  // The connection is gone: 0 when the owner asked for it, else a DisconnectReason.
  virtual void on_disconnected(const int& reason) = 0;
  virtual void on_connect_failed() = 0;
  virtual ZephChannel* get_channel() = 0;

  ChannelReactor* reactor() const { return m_reactor; }
  ZephClientSession* listener() const { return m_listener; }

 protected:
  ChannelReactor* m_reactor;
  ZephClientSession* m_listener;
};

// Timers, the connection events, reconnect attempts and disconnect run on the
// reactor thread; the first connect may be made on another thread (the
// connect itself and a failure it reports then happen on that thread). The
// listener's callbacks run on the reactor thread and must not block it.
class TcpZephClientSession : public ZephClientSession, public Handler {
 public:
  static constexpr int kHeartbeatTimerId = 1;
  static constexpr int kReconnectTimerId = 2;
  static constexpr int kSubscribeTimerId = 3;
  static constexpr int kHeartbeatInterval = 1000000;   // microseconds
  static constexpr int kReconnectInterval = 1500000;
  static constexpr int kSubscribeInterval = 1000000;
  static constexpr int kMaxAddressLength = 63;

  TcpZephClientSession(ChannelReactor* reactor, ZephClientSession* listener);
  // Removes the timers, disconnects the channel with reason 0 and deletes it.
  ~TcpZephClientSession() override;

  // Stores the address, creates the heartbeat and reconnect timers when
  // missing and connects; a failed attempt arms the reconnection. Always
  // true. An address longer than 63 characters (no dotted IPv4 address is)
  // is not stored: every attempt then fails.
  bool connect(const char* ip, const int& port);
  // Removes the reconnect and heartbeat timers and disconnects the channel
  // (which reports on_disconnected when it was connected); returns the reason.
  int disconnect(const int& reason);
  void publish(ZephFlow* flow, FlowListener* listener);
  void subscribe(ZephFlow* flow);
  void unsubscribe(ZephFlow* flow);
  // Reactor thread: on a connection that is up, announces at once the
  // subscriptions not announced yet (a flow subscribed after the connection
  // was made would otherwise wait for the next tick of the subscription
  // timer, up to a second, before the front sends it anything).
  void announce_subscriptions();

  // ZephClientSession: called by the channel.
  void on_notify(const int& type, const int& value, void* param) override;
  void on_connected() override;
  void on_disconnected(const int& reason) override;
  void on_connect_failed() override;
  ZephChannel* get_channel() override { return m_channel.get(); }

  // Handler: only the timers' target, never polled.
  int handle_event(Event* event, void* param) override;
  bool poll() override { return false; }
  bool on_timer(Timer* timer) override;

  TcpZephClientChannel* channel() const { return m_channel.get(); }
  const char* address() const { return m_address; }
  int port() const { return m_port; }
  bool connected() const { return m_connected.load(std::memory_order_acquire) != 0; }

 private:
  void remove_timer(Timer*& timer);

  char m_address[kMaxAddressLength + 1] = {};
  int m_port = 0;
  std::atomic<uint8_t> m_connected{0};
  std::atomic<uint8_t> m_first_attempt{0};
  std::unique_ptr<TcpZephClientChannel> m_channel;
  Timer* m_heartbeat_timer = nullptr;
  Timer* m_reconnect_timer = nullptr;
  Timer* m_subscribe_timer = nullptr;
};

}  // namespace VeloBase
