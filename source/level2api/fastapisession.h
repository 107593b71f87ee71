#pragma once
// The level-2 module's own Zeph TCP client: one socket to one front at a time, one receive
// buffer and a table of flow subscriptions, on a reactor of its own whose only polled handler is
// the session. It connects every second until it succeeds, asks for flow 1 from 0 at each
// connection, sends a heartbeat when it has been idle for a second, checks every received
// package (flow, sequence number, length, node structure) and hands the root of each good one to
// on_package. A broken connection reaches on_disconnected with its reason.
//
// Threads: the reactor thread runs the timers, the events, the receive and every hook. send may
// be called from any thread: it writes the whole package under the send mutex, and the socket is
// opened and closed under the same mutex, so a sender never writes to a descriptor the reactor
// has closed (and the system may have reused). A send that cannot go on waits for room at most
// kSendWaitMicros in all, then fails with -5: it never spins.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "datastruct/map.h"
#include "reactor/reactor.h"
#include "reactor/thread.h"
#include "zeph/zephpackage.h"

namespace VELOLEV2API {

// Why a connection was closed (values passed to on_disconnected).
enum FastDisconnectReason : int {
  FAST_PEER_CLOSED = -3,     // a receive returned 0 bytes, or a send wrote 0 bytes
  FAST_RECV_ERROR = -4,
  FAST_SEND_ERROR = -5,      // also a send that found no room within kSendWaitMicros
  FAST_UNKNOWN_FLOW = -6,    // a package with a body on a flow nobody subscribed
  FAST_SEQUENCE = -7,        // a sequence number other than the flow's count + 1
  FAST_BAD_CONTROL = -8,     // a body-less package on flow 0 with a sequence number
  FAST_BAD_LENGTH = -9,      // body above 4096 bytes, or nodes that do not fit the body
  FAST_BAD_POINTER = -11,    // a node given by reference
};

// Events the session posts to its own reactor.
enum FastSessionEvent : int {
  FAST_EVENT_DISCONNECT = 10003,
  FAST_EVENT_SUBSCRIBE_FLOW = 10004,
  FAST_EVENT_SET_ADDRESS = 10005,
};

struct FlowSubscription {
  std::uint16_t flow_id = 0;
  std::uint32_t count = 0;         // sequence number of the last package accepted
  std::uint64_t announced_at = 0;  // 0 while it still has to be announced
};

// The result of walking received bytes: how many bytes the complete packages took, and the
// reason that stopped the walk (0 when none did; the package that stopped it is not consumed).
struct ZephStreamWalk {
  int consumed = 0;
  int reason = 0;
};

// Walks the complete packages at the start of `data` (the client's receive check): each is
// descrambled in place when scrambled; a body-less package is skipped unless it is a control
// package of flow 0 with a sequence number (-8); a package with a body must be on a flow that
// `find` knows (-6), at most 4096 bytes (-9), the flow's next in sequence (-7), and one
// well-formed root whose nodes lie inside the body (-9, or -11 for a node by reference). Each
// good package advances its flow's count and goes to `deliver` with its root. An incomplete
// package at the end is left for the next receive.
ZephStreamWalk walk_zeph_stream(
    char* data, int length, const std::function<FlowSubscription*(std::uint16_t)>& find,
    const std::function<void(const VeloBase::ZephNode::Header*, std::uint16_t, std::uint32_t)>& deliver);

class FastApiSession : public VeloBase::Handler {
 public:
  static constexpr int kRecvBufferSize = 20480;
  static constexpr int kHostSize = 64;
  static constexpr int kConnectIntervalMicros = 1000000;
  static constexpr int kHeartbeatIntervalMicros = 1000000;
  static constexpr int kSubscribeIntervalMicros = 2500000;
  static constexpr int kConnectWaitMicros = 500000;
  static constexpr int kRecvWaitMicros = 1000;
  static constexpr int kRecvRoundsPerPass = 8;
  static constexpr std::int64_t kSendWaitMicros = 3000000;
  static constexpr int kEventsPerPass = 8;

  // host: dotted IPv4 text, cut at 63 characters.
  FastApiSession(const char* host, int port, bool scramble, bool reconnect);
  // Stops and joins the reactor, then closes the connection without calling a hook.
  ~FastApiSession() override;
  FastApiSession(const FastApiSession&) = delete;
  FastApiSession& operator=(const FastApiSession&) = delete;

  // Creates the connect timer and starts the reactor: the first attempt comes a second later.
  bool start();
  void join();
  // Stops and joins the reactor and closes the connection without calling a hook; once done,
  // no hook runs any more. Not on the reactor's thread. The owner calls it before it lets go
  // of what the hooks read; a subclass calls it first in its destructor, so that no hook
  // reaches a half-destroyed object. Calling it again does nothing.
  void stop_session();

  // The next connection attempt goes to host:port. On the reactor thread at once; from another
  // thread through an event that the caller waits for.
  void set_address(const char* host, int port);
  // Closes the connection with the reason (0 calls no hook); synchronous like set_address.
  void disconnect(int reason);
  // Subscribes a flow from `start` on; it is announced by the subscription timer.
  void post_subscribe_flow(std::uint16_t flow, int start);

  // Writes one complete package; any thread. 0 sent, -1 no connection, -3 nothing written,
  // -5 an error or no room in time. A failure also closes the connection with that reason.
  virtual int send(char* data, int length);
  int send_control(std::uint16_t flow, int n);
  void send_heartbeat_if_idle();

  // Reactor thread only.
  FlowSubscription* find_flow(int flow);
  bool connected() const { return m_socket >= 0; }  // reactor thread
  VeloBase::Reactor& reactor() { return m_reactor; }
  // The local address of the connection (host order); false without one. Any thread.
  bool local_address(std::uint32_t& address);

  // VeloBase::Handler
  int handle_event(VeloBase::Event* event, void* param) override;
  bool poll() override { return receive(); }
  bool on_timer(VeloBase::Timer* timer) override;

 protected:
  virtual void on_connected() {}
  virtual void on_disconnected(const int& reason) { (void)reason; }
  virtual void on_connect_failed() {}
  // The checked root node of a package on a subscribed flow; valid only during the call.
  virtual void on_package(const VeloBase::ZephNode::Header* root, std::uint16_t flow_id, std::uint32_t sequence_no) {
    (void)root, (void)flow_id, (void)sequence_no;
  }

 private:
  struct AddressRecord {
    char host[kHostSize];
    int port;
  };
  struct SubscribeRecord {
    std::uint16_t flow;
    int start;
  };

  void connect();
  int open_socket();
  int subscribe_flow(std::uint16_t flow, int start);
  void send_subscriptions();
  bool receive();
  // Walks the complete packages in the buffer; false when one stopped the walk.
  bool walk_buffer();
  void post_disconnect(int reason);
  void close_connection(int reason);
  FlowSubscription* add_flow(std::uint16_t flow);
  void copy_address(const char* host, int port);

  VeloBase::Reactor m_reactor;
  VeloBase::Timer* m_connect_timer = nullptr;
  VeloBase::Timer* m_heartbeat_timer = nullptr;
  VeloBase::Timer* m_subscribe_timer = nullptr;
  bool m_reconnect;
  bool m_scramble;
  char m_host[kHostSize];
  int m_port;
  int m_socket = -1;  // changed on the reactor thread under m_send_mutex
  char m_recv_buf[kRecvBufferSize];
  int m_recv_len = 0;
  VeloBase::Map m_flows;
  std::vector<std::unique_ptr<FlowSubscription>> m_subscriptions;  // creation order
  std::atomic<std::uint64_t> m_last_send_time;
  VeloBase::ZephPackage::Header m_heartbeat_header{};
  VeloBase::Mutex m_send_mutex;
};

}  // namespace VELOLEV2API
