#pragma once
// The Zeph protocol over one client TCP connection. The channel receives
// packages straight into the subscribed flows that keep them (checking header,
// sequence number and node lengths, unscrambling scrambled bodies), answers
// the server's requests for the flows it publishes, sends the published flows
// round robin (scrambled once scrambling is on), and sends heartbeats and its
// own subscription requests on an internal control flow. Every failure ends in
// a disconnection with a DisconnectReason, after which the channel's flows are
// made ready for the next connection.
//
// Threads: the channel reactor's thread owns the channel: the socket, the
// receive buffer, the item lists and the readers. Other threads publish and
// subscribe through events posted to it, read the local address from the
// record connect keeps (local_endpoint), and write into the published flows
// (which wake the reactor through the informer). connect may run on the
// owner's thread before the reactor serves the channel.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "datastruct/itemlist.h"
#include "datastruct/map.h"
#include "net/tcpsocket.h"
#include "reactor/channelreactor.h"
#include "zeph/flowreader.h"
#include "zeph/zephflow.h"

namespace VeloBase {

class ZephClientSession;

// Why a connection ended: 0 when the owner asked for it, else one of these.
#define VELO_ZEPH_DISCONNECT_REASONS(X)                                                             \
  X(DISCONNECT_RECV_FAILED, -4, "a receive failed")                                                 \
  X(DISCONNECT_SEND_FAILED, -5, "a send failed")                                                    \
  X(DISCONNECT_UNSUBSCRIBED_FLOW, -6, "a data package on a flow that is not subscribed")            \
  X(DISCONNECT_SEQUENCE_GAP, -7, "a data package out of sequence")                                  \
  X(DISCONNECT_BAD_CONTROL, -8, "a control package on flow 0 with a sequence number")               \
  X(DISCONNECT_BAD_LENGTH, -9, "a body longer than 4096 bytes, or node lengths that do not add up") \
  X(DISCONNECT_NODE_POINTER, -11, "a node whose pointer byte is not 0")                             \
  X(DISCONNECT_RECV_TIMEOUT, -12, "receive time-out")                                               \
  X(DISCONNECT_PEER_CLOSED, -15, "the peer closed the connection")                                  \
  X(DISCONNECT_SEND_RETURNED_ZERO, -16, "a send returned 0")                                        \
  X(DISCONNECT_FLOW_FULL, -17, "a data package on a flow that cannot number one more")

enum DisconnectReason : int {
  DISCONNECT_BY_OWNER = 0,
#define VELO_ZEPH_REASON_ENUM(name, value, text) name = value,
  VELO_ZEPH_DISCONNECT_REASONS(VELO_ZEPH_REASON_ENUM)
#undef VELO_ZEPH_REASON_ENUM
};

// A short text for a reason (diagnostics); "unknown reason" for other values.
const char* disconnect_reason_text(const int& reason);

// The operations of a Zeph channel that its session and the API use.
class ZephChannel {
 public:
  virtual ~ZephChannel() = default;
  // The channel's socket object (the API reads the local address from it).
  virtual TcpSocket* get_socket_object() = 0;
  // Connects on the caller's thread (at most about half a second); on success
  // the reactor registers the channel and the session hears on_connected on
  // the reactor thread; on failure the session hears on_connect_failed.
  virtual bool connect(const char* ip, const int& port) = 0;
  // Ends the connection (nothing without one) and returns the reason.
  virtual int disconnect(const int& reason) = 0;
  // Disconnects with DISCONNECT_RECV_TIMEOUT. Nothing in the library calls it.
  virtual void on_timeout() = 0;
  // The first publication of a flow id wins. A flow published without reader
  // sends nothing until the server asks for it.
  virtual void publish(ZephFlow* flow, FlowListener* listener, FlowReader* reader) = 0;
  // Subscribing a flow id again replaces the flow; either way it is announced
  // (again) by the next send_subscriptions.
  virtual void subscribe(ZephFlow* flow) = 0;
  // Withdraws the subscription of this flow: its flow id keeps its item, but
  // without a flow, so it is not announced and a data package on it ends the
  // connection, until the flow id is subscribed again.
  virtual void unsubscribe(ZephFlow* flow) = 0;
  virtual bool is_connected() = 0;
  // The local end of the current connection as recorded when it was made,
  // for any thread: 1 with `local` filled, 0 when the system did not tell
  // it, -1 without a connection.
  virtual int local_endpoint(plat::Ipv4Endpoint& local) = 0;
};

class TcpZephClientChannel : public Channel, public ZephChannel {
 public:
  static constexpr uint16_t kReservationLength = 5128;
  static constexpr uint16_t kMaxPackage = 8 + ZephPackage::kMaxWireBody;  // 4104
  static constexpr uint16_t kControlFlowId = 0;
  static constexpr uint16_t kPreReceiveFlowId = 0x6fff;
  static constexpr uint16_t kDialogueFlowId = 1;
  static constexpr int kReceiveRounds = 8;
  static constexpr int kChunksPerReader = 8;
  static constexpr uint64_t kHeartbeatIdle = 1000000;  // microseconds without sending

  TcpZephClientChannel(ChannelReactor* reactor, ZephClientSession* session);
  ~TcpZephClientChannel() override;
  TcpZephClientChannel(const TcpZephClientChannel&) = delete;
  TcpZephClientChannel& operator=(const TcpZephClientChannel&) = delete;

  // Channel
  int handle_read() override;
  int handle_write() override;
  Socket get_socket() override;
  void get_sockets(Socket& read, Socket& write) override;
  void on_registered() override;

  // ZephChannel
  TcpSocket* get_socket_object() override { return &m_socket; }
  bool connect(const char* ip, const int& port) override;
  int disconnect(const int& reason) override;
  void on_timeout() override;
  void publish(ZephFlow* flow, FlowListener* listener, FlowReader* reader) override;
  void subscribe(ZephFlow* flow) override;
  void unsubscribe(ZephFlow* flow) override;
  bool is_connected() override;
  int local_endpoint(plat::Ipv4Endpoint& local) override;

  // Called by the session's timers on the reactor thread.
  // Appends a heartbeat to the control flow when nothing was sent for a second.
  void send_heartbeat();
  // Appends {0, flow id, count} for every subscribed flow not yet announced
  // on this connection.
  void send_subscriptions();

  bool scrambling() { return *scramble_flag() != 0; }
  uint64_t last_send() const { return m_last_send.load(std::memory_order_relaxed); }
  uint64_t last_receive() const { return m_last_receive.load(std::memory_order_relaxed); }

 private:
  struct PublishedItem {
    PublishedItem(ZephFlow* f, FlowListener* l, FlowReader* r) : flow(f), listener(l), reader(r) {}
    ZephFlow* flow;
    FlowListener* listener;
    std::unique_ptr<FlowReader> reader;
  };
  struct SubscribedItem {
    ZephFlow* flow;
    uint64_t announced;  // when its request was appended on this connection; 0: not yet
  };
  enum SendResult { SEND_DONE = 0, SEND_WOULD_BLOCK = 1, SEND_DISCONNECTED = 2 };

  // Checks the root node and its children of a data package's body; 0 or the reason.
  static int check_nodes(const char* body, int body_length);

  // One package at the start of the receive buffer: 0 when consumed, 1 when
  // incomplete, or the (negative) reason of the disconnection it caused.
  int consume_package(bool& consumed);
  void on_flow_request(const uint16_t& flow_id, const uint32_t& count);
  void append_control(const uint16_t& flow_id, const uint32_t& sequence_no);

  bool any_pending_output();
  SendResult send_from_reader(FlowReader* reader);
  SendResult send_bytes(const char* data, uint16_t length, int& sent);
  // Copies the whole packages of a chunk scrambled into the reader's send
  // buffer; returns the bytes copied.
  static uint16_t scramble_packages(const char* chunk, uint16_t length, char* out);

  // Serves the posted item changes on the reactor thread.
  struct ItemOwner : Handler {
    explicit ItemOwner(TcpZephClientChannel* owner) : channel(owner) {}
    int handle_event(Event* event, void* param) override;
    TcpZephClientChannel* channel;
  };
  static constexpr int kEventPublish = 11;
  static constexpr int kEventSubscribe = 12;
  static constexpr int kEventUnsubscribe = 13;
  void add_published(ZephFlow* flow, FlowListener* listener, FlowReader* reader);
  void add_subscribed(ZephFlow* flow);

  PublishedItem* find_published(const uint16_t& flow_id);
  SubscribedItem* find_subscribed(const uint16_t& flow_id);

  ZephClientSession* m_session;
  TcpSocket m_socket;
  int m_pending = 0;
  char* m_recv_buffer = nullptr;
  ZephFlow* m_target_flow;

  // The reactor thread owns both lists, both maps and the items: publish,
  // subscribe and unsubscribe from other threads reach it as posted events
  // (kEventPublish, kEventSubscribe, kEventUnsubscribe, served by
  // m_item_owner), so nothing here is locked and no lock is held across a send.
  Map m_published_map;
  ItemList m_published;
  ItemNode* m_write_cursor = nullptr;
  Map m_subscribed_map;
  ItemList m_subscribed;

  std::unique_ptr<ZephFlow> m_control_flow;
  std::unique_ptr<ZephFlow> m_pre_recv_flow;
  std::atomic<uint64_t> m_last_send;
  std::atomic<uint64_t> m_last_receive;
  std::unique_ptr<ChannelInformer> m_informer;
  ItemOwner m_item_owner;
  // The items the lists and maps point to (declared after the flows: their
  // readers go first).
  std::vector<std::unique_ptr<PublishedItem>> m_published_items;
  std::vector<std::unique_ptr<SubscribedItem>> m_subscribed_items;

  // The local end, recorded by connect and forgotten by disconnect (both on
  // the reactor thread, or before it runs), read by callers' threads: the
  // socket itself is never touched off the reactor thread.
  Mutex m_local_lock;
  plat::Ipv4Endpoint m_local;
  int m_local_state = -1;

  // Registration bookkeeping: event 7 is posted by connect and served later;
  // a registration that a disconnection overtook is undone when served.
  std::atomic<int> m_registrations_posted{0};
  bool m_registered = false;  // reactor thread
};

}  // namespace VeloBase
