#pragma once
// UDP multicast transport shared by the market-data modules.
//
// Receive side: a UMulticastRecvHandler joins a group on a chosen local
// adapter from its reactor's 1-second timer, its UMulticastRecvChannel reads
// one datagram per readable report into a preallocated buffer and reports to
// a MulticastCallBack: OnConnected with the first datagram after each join,
// OnRecv for every datagram except the 2-byte heartbeat, OnDisconnected(-1)
// when the group fell silent for the data time-out after data had arrived.
// A silent group is left and joined again at the next tick.
//
// Send side: a UMulticastSendChannel sends the records of a flow (or single
// buffers) as datagrams and keeps the group alive with 2-byte heartbeats.
//
// Linux: a receive socket is bound to the group address (bound to the
// adapter's own address it receives nothing; bound to any address it would
// also receive other groups joined on the same port by this host); the
// membership is taken on the chosen adapter.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "flow/cachedflow.h"
#include "reactor/basesocket.h"
#include "reactor/channelreactor.h"

namespace UMULTICAST {

// What a receive channel reports to; implemented by the owning session.
// Every call comes on the channel's reactor thread.
class MulticastCallBack {
 public:
  // A datagram other than a heartbeat; data points into the channel's
  // buffer and is valid only during the call.
  virtual void OnRecv(unsigned length, const char* data) = 0;
  // The first datagram (heartbeats included) after a join.
  virtual void OnConnected() = 0;
  // The group was left with a reason other than 0 after data had arrived.
  virtual void OnDisconnected(const int& reason) = 0;
  virtual ~MulticastCallBack() = default;
};

class IMulticastRecvHandler {
 public:
  virtual ~IMulticastRecvHandler() = default;
  // Group, port, accepted sender (empty: any) and local interface address
  // (empty: automatic choice); the last two arguments are not used.
  virtual void Init(const char* group, const int& port, const char* source, const char* interface_address,
                    const char* reserved_text, int reserved_size) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

class IMulticastSendHandler {
 public:
  virtual ~IMulticastSendHandler() = default;
  virtual void Init(const char* group, const int& port, const char* interface_address) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual int Send(const char* data, const unsigned& length) = 0;
};

}  // namespace UMULTICAST

namespace VeloBase {

// A local adapter as the transport sees it. An adapter marked named_only (a
// loopback interface) is used only when a join names its address exactly;
// the automatic choice walks the others.
struct MulticastAdapter {
  std::string address;
  std::string mask;
  bool named_only = false;
};

// The system's adapters: Ethernet-type ones, and loopback ones marked named
// only. Interfaces of other kinds are left out.
std::vector<MulticastAdapter> system_multicast_adapters();

// The heartbeat datagram: these 2 bytes, without NUL. Any 2-byte datagram
// counts as one.
inline constexpr char kMulticastHeartbeat[2] = {'~', '^'};
inline constexpr int kMulticastHeartbeatLength = 2;
inline constexpr int kMulticastRecvBufferSize = 81920;
inline constexpr int kMulticastTimerId = 10000;
inline constexpr int kMulticastTimerIntervalUs = 1000000;

// Writes "RuntimeError:<text> in line <line> of file .../umulticastsocket"
// to standard error and flushes it. The transport reports its set-up
// failures this way and goes on: the failing join or bind returns false.
void report_multicast_setup_error(const char* text, int line);

class UMulticastSocket : public BaseSocket {
 public:
  // Loads the system's adapters once; the first adapter in address order is
  // the chosen one, the sender filter is off.
  UMulticastSocket();
  // The same over a given adapter list (tests, and callers that choose).
  explicit UMulticastSocket(const std::vector<MulticastAdapter>& adapters);

  // A UDP socket with SO_REUSEADDR, non-blocking.
  bool create() override;
  // Chooses the adapter, binds to the group and port, joins the group on the
  // adapter, and with a source arms the sender filter {source, port}.
  bool join(const char* group, const short& port, const char* source, const char* interface_address);
  // Send side: buffers, TTL 8, destination {group, port}, datagrams leave
  // through the interface and from {interface, port}.
  bool prepare_sender(const char* group, const short& port, const char* interface_address);
  // One datagram to the destination.
  int send(const void* data, const int& length) override;
  // One datagram: its length, 0 for one the sender filter refuses, -1 on
  // failure (a datagram longer than the buffer included).
  int recv(void* buffer, const int& size) override;
  int send_to(const void*, const int&, const plat::Ipv4Endpoint&) override { return 0; }
  int recv_from(void*, const int&, plat::Ipv4Endpoint&) override { return 0; }

  // Receive buffer size applied by every later join (0: the system's).
  void set_join_receive_buffer(int bytes) { m_join_receive_buffer = bytes; }

  // The adapter address of the last choice ("" when there is none).
  const std::string& chosen_adapter() const { return m_chosen_address; }

 private:
  void load(const std::vector<MulticastAdapter>& adapters);
  // Chooses the adapter for a join; false when there is none.
  bool choose_adapter(const char* interface_address);

  // Address text -> mask text, in byte-wise order of the address texts.
  std::map<std::string, std::string> m_adapters;
  std::map<std::string, std::string> m_named_only;
  std::map<std::string, std::string>::iterator m_chosen;
  std::string m_chosen_address;
  bool m_filter_on = false;
  plat::Ipv4Endpoint m_filter{};
  plat::Ipv4Endpoint m_destination{};
  int m_join_receive_buffer = 0;
};

class UMulticastChannel : public Channel {
 public:
  explicit UMulticastChannel(ChannelReactor* reactor) : Channel(reactor) {}
  explicit UMulticastChannel(ChannelReactor* reactor, const std::vector<MulticastAdapter>& adapters)
      : Channel(reactor), m_socket(adapters) {}
  Socket get_socket() override { return m_socket.socket(); }
  UMulticastSocket& multicast_socket() { return m_socket; }

 protected:
  UMulticastSocket m_socket;
};

class UMulticastRecvChannel : public UMulticastChannel {
 public:
  // The callback is required and must outlive the channel.
  UMulticastRecvChannel(ChannelReactor* reactor, UMULTICAST::MulticastCallBack* callback, const int& timeout_us);
  UMulticastRecvChannel(ChannelReactor* reactor, UMULTICAST::MulticastCallBack* callback, const int& timeout_us,
                        const std::vector<MulticastAdapter>& adapters);
  // Closes an open socket without a callback.
  ~UMulticastRecvChannel() override;

  // Reactor thread (or before its start / after its end).
  bool join(const char* group, const short& port, const char* source, const char* interface_address);
  int leave(const int& reason);
  bool is_alive() const;

  int handle_read() override;
  int handle_write() override { return -2; }
  void get_sockets(Socket& read, Socket& write) override {
    read = m_socket.socket();
    write = NO_SOCKET;
  }

  // Diagnostics, readable from any thread.
  std::uint64_t joins() const { return m_joins.load(std::memory_order_relaxed); }
  std::uint64_t datagrams() const { return m_datagrams.load(std::memory_order_relaxed); }
  std::uint64_t refused() const { return m_refused.load(std::memory_order_relaxed); }

 private:
  UMULTICAST::MulticastCallBack* m_callback;
  bool m_received = false;
  int m_timeout_us;
  std::uint64_t m_last_receive_us = 0;
  char* m_buffer;
  std::atomic<std::uint64_t> m_joins{0};
  std::atomic<std::uint64_t> m_datagrams{0};
  std::atomic<std::uint64_t> m_refused{0};
};

// A spin lock over one 32-bit word: 0 free, 1 taken.
class MulticastSpinLock {
 public:
  void lock() {
    std::uint32_t expected = 0;
    while (!m_word.compare_exchange_weak(expected, 1, std::memory_order_acquire)) expected = 0;
  }
  void unlock() { m_word.store(0, std::memory_order_release); }

 private:
  std::atomic<std::uint32_t> m_word{0};
};

class UMulticastSendChannel : public UMulticastChannel {
 public:
  // With a flow, every record appended to it is sent as one datagram.
  UMulticastSendChannel(ChannelReactor* reactor, CachedFlow* flow, const int& heartbeat_us);
  ~UMulticastSendChannel() override;

  bool bind(const char* group, const short& port, const char* interface_address);
  int close(const int& reason);
  void send_heartbeat();
  // Any thread. The send result, -2 when the socket is closed.
  int send(const char* data, const unsigned& length);

  int handle_read() override { return 0; }
  int handle_write() override;
  void get_sockets(Socket& read, Socket& write) override;

 private:
  MulticastSpinLock m_lock;
  int m_heartbeat_us;
  ChannelInformer m_informer;
  std::atomic<std::uint64_t> m_last_send_us{0};
  CachedFlow::Iterator* m_iterator = nullptr;
};

// The send side without reactor, registration or lock.
class SimpleUMulticastSender {
 public:
  explicit SimpleUMulticastSender(const int& heartbeat_us) : m_heartbeat_us(heartbeat_us) {}
  SimpleUMulticastSender(const int& heartbeat_us, const std::vector<MulticastAdapter>& adapters)
      : m_heartbeat_us(heartbeat_us), m_socket(adapters) {}
  bool bind(const char* group, const short& port, const char* interface_address);
  void close();
  void send_heartbeat();
  int send(const char* data, const unsigned& length);
  UMulticastSocket& multicast_socket() { return m_socket; }

 private:
  int m_heartbeat_us;
  std::atomic<std::uint64_t> m_last_send_us{0};
  UMulticastSocket m_socket;
};

// Texts of the handlers: at most 255 characters are kept.
inline constexpr std::size_t kMulticastTextLength = 255;

// What the multicast handlers share: a channel (or a plain sender) that belongs to the
// reactor's thread, the timer that drives it, and the group, interface and port taken at
// Init, which comes before Start. The most derived class's destructor calls release() first
// thing.
template <class Channel>
class MulticastHandlerBase : public Handler {
 public:
  // The texts as kept by Init.
  const std::string& group() const { return m_group; }
  const std::string& interface_address() const { return m_interface; }

 protected:
  // Takes the channel; adds the timer, not yet enabled.
  MulticastHandlerBase(ChannelReactor* reactor, Channel* channel);
  // Removes the timer and deletes the channel on the reactor's thread.
  void release();
  void keep_address(const char* group, const int& port, const char* interface_address);
  // A text as the handlers keep it: its first kMulticastTextLength characters (null: empty).
  static std::string kept_text(const char* text);

  std::string m_group;
  std::string m_interface;
  int m_port = 0;
  ChannelReactor* m_reactor;
  Timer* m_timer;
  Channel* m_channel;
};

class UMulticastRecvHandler : public MulticastHandlerBase<UMulticastRecvChannel>,
                              public UMULTICAST::IMulticastRecvHandler {
 public:
  UMulticastRecvHandler(ChannelReactor* reactor, UMULTICAST::MulticastCallBack* callback, const int& timeout_us);
  UMulticastRecvHandler(ChannelReactor* reactor, UMULTICAST::MulticastCallBack* callback, const int& timeout_us,
                        const std::vector<MulticastAdapter>& adapters);
  // Removes the timer and closes the channel, without a callback; waits for
  // the reactor's thread.
  ~UMulticastRecvHandler() override;

  void Init(const char* group, const int& port, const char* source, const char* interface_address,
            const char* reserved_text = "", int reserved_size = 0) override;
  void Start() override;
  // Leaves without a callback and stops the timer; runs on the reactor's thread.
  void Stop() override;
  bool on_timer(Timer* timer) override;

  bool joined() const { return m_joined.load(std::memory_order_relaxed); }
  const std::string& source() const { return m_source; }
  UMulticastRecvChannel& channel() { return *m_channel; }

 private:
  std::atomic<bool> m_joined{false};
  std::string m_source;
};

// The send handlers: the sender is bound on the reactor's thread at Start where the
// port is within 1..65535, and sends a heartbeat on the timer.
template <class Sender>
class MulticastSendHandlerBase : public MulticastHandlerBase<Sender>, public UMULTICAST::IMulticastSendHandler {
 public:
  void Init(const char* group, const int& port, const char* interface_address) override;
  void Start() override;
  int Send(const char* data, const unsigned& length) override;
  bool on_timer(Timer* timer) override;

 protected:
  using MulticastHandlerBase<Sender>::MulticastHandlerBase;
};

class UMulticastSendHandler : public MulticastSendHandlerBase<UMulticastSendChannel> {
 public:
  UMulticastSendHandler(ChannelReactor* reactor, CachedFlow* flow, const int& heartbeat_us);
  ~UMulticastSendHandler() override;

  void Stop() override;

  UMulticastSendChannel& channel() { return *m_channel; }
};

class SimpleUMulticastSendHandler : public MulticastSendHandlerBase<SimpleUMulticastSender> {
 public:
  SimpleUMulticastSendHandler(ChannelReactor* reactor, const int& heartbeat_us);
  ~SimpleUMulticastSendHandler() override;

  void Stop() override;
};

}  // namespace VeloBase
