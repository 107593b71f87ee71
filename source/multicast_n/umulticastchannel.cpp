// The multicast channels: the receiving channel, the sending channel over a
// flow and the simple sender (declared in umulticastsocket.h).
#include <cstdio>

#include "multicast_n/umulticastsocket.h"
#include "reactor/thread.h"

namespace VeloBase {

namespace {

// Opens `socket` to send to the group from the interface, and says so on the
// standard output. False (and the socket closed) when it cannot.
bool open_sender(UMulticastSocket& socket, const char* group, const short& port, const char* interface_address) {
  if (!socket.create()) return false;
  if (!socket.prepare_sender(group, port, interface_address)) {
    socket.close();
    return false;
  }
  std::fputs("#####BIND MULTICAST OK!#####\n", stdout);
  std::fflush(stdout);
  return true;
}

}  // namespace

// ---- UMulticastRecvChannel ----

UMulticastRecvChannel::UMulticastRecvChannel(ChannelReactor* reactor, UMULTICAST::MulticastCallBack* callback,
                                             const int& timeout_us)
    : UMulticastChannel(reactor), m_callback(callback), m_timeout_us(timeout_us),
      m_buffer(new char[kMulticastRecvBufferSize]) {}

UMulticastRecvChannel::UMulticastRecvChannel(ChannelReactor* reactor, UMULTICAST::MulticastCallBack* callback,
                                             const int& timeout_us, const std::vector<MulticastAdapter>& adapters)
    : UMulticastChannel(reactor, adapters), m_callback(callback), m_timeout_us(timeout_us),
      m_buffer(new char[kMulticastRecvBufferSize]) {}

// Leaving first takes the channel off the reactor before the buffer that handle_read fills is
// deleted. Reason 0 keeps the callback quiet.
UMulticastRecvChannel::~UMulticastRecvChannel() {
  leave(0);
  delete[] m_buffer;
}

// Registers with the reactor last, once the socket is in the group; a failed join closes the
// socket so that the next attempt starts afresh. The receive time is set here too, so a group that
// stays silent from the start still runs into the timeout.
bool UMulticastRecvChannel::join(const char* group, const short& port, const char* source,
                                 const char* interface_address) {
  if (!m_socket.create()) return false;
  if (!m_socket.join(group, port, source, interface_address)) {
    m_socket.close();
    return false;
  }
  m_socket.set_blocking(false);
  m_last_receive_us = current_micros();
  m_joins.fetch_add(1, std::memory_order_relaxed);
  m_reactor->register_channel(this);
  return true;
}

// Can be called repeatedly: without an open socket it just returns the reason. The channel is
// unregistered before the close, so the reactor does not keep watching a closed socket.
// OnDisconnected is the counterpart of OnConnected, so it is reported only if a datagram had
// arrived since the last leave, and only for a nonzero reason.
int UMulticastRecvChannel::leave(const int& reason) {
  if (!m_socket.is_open()) return reason;
  m_reactor->unregister_channel(this);
  m_socket.close();
  if (m_received) {
    m_received = false;
    if (reason != 0) m_callback->OnDisconnected(reason);
  }
  return reason;
}

bool UMulticastRecvChannel::is_alive() const {
  // With a timeout of 3000000 and a last datagram at 10000000, the channel is alive up to 12999999
  // and no longer at 13000000.
  return current_micros() - m_last_receive_us < static_cast<std::uint64_t>(static_cast<std::uint32_t>(m_timeout_us));
}

// Takes one datagram per call. The first accepted one after a join reports OnConnected before its
// data is delivered. A result of 0, which is what the socket gives for a sender outside the
// filter, is counted as refused and does not renew the receive time, so foreign traffic cannot
// keep the channel alive.
int UMulticastRecvChannel::handle_read() {
  const int n = m_socket.recv(m_buffer, kMulticastRecvBufferSize);
  if (n <= 0) {
    if (n == 0) m_refused.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  m_datagrams.fetch_add(1, std::memory_order_relaxed);
  if (!m_received) {
    m_received = true;
    m_callback->OnConnected();
  }
  m_last_receive_us = current_micros();
  // Heartbeats are told by their length alone: they count as received and keep the channel alive,
  // but do not reach OnRecv.
  if (n != kMulticastHeartbeatLength) m_callback->OnRecv(static_cast<unsigned>(n), m_buffer);
  return 0;
}

// ---- UMulticastSendChannel ----

UMulticastSendChannel::UMulticastSendChannel(ChannelReactor* reactor, CachedFlow* flow, const int& heartbeat_us)
    : UMulticastChannel(reactor), m_heartbeat_us(heartbeat_us), m_informer(reactor, this) {
  // Without a flow there is no iterator: handle_write then has nothing to send, and data goes out
  // through send alone.
  if (flow != nullptr) m_iterator = new CachedFlow::Iterator(flow, &m_informer, nullptr);
}

// The channel leaves the reactor before the iterator used by handle_write is deleted.
UMulticastSendChannel::~UMulticastSendChannel() {
  close(0);
  delete m_iterator;
}

bool UMulticastSendChannel::bind(const char* group, const short& port, const char* interface_address) {
  if (!open_sender(m_socket, group, port, interface_address)) return false;
  m_reactor->register_channel(this);
  return true;
}

int UMulticastSendChannel::close(const int& reason) {
  if (!m_socket.is_open()) return reason;
  m_reactor->unregister_channel(this);
  // The lock keeps the socket from being closed in the middle of a send on another thread; the
  // senders check is_open under the same lock.
  m_lock.lock();
  m_socket.close();
  m_lock.unlock();
  return reason;
}

// Any send restarts the interval, so heartbeats go out only when the channel has been idle for
// m_heartbeat_us. The time is checked before the lock is taken, which keeps the frequent "not yet"
// case cheap.
void UMulticastSendChannel::send_heartbeat() {
  const std::uint64_t now = current_micros();
  if (now - m_last_send_us.load(std::memory_order_relaxed) <
      static_cast<std::uint64_t>(static_cast<std::uint32_t>(m_heartbeat_us)))
    return;
  m_lock.lock();
  if (m_socket.is_open()) {
    m_socket.send(kMulticastHeartbeat, kMulticastHeartbeatLength);
    m_last_send_us.store(now, std::memory_order_relaxed);
  }
  m_lock.unlock();
}

int UMulticastSendChannel::send(const char* data, const unsigned& length) {
  m_lock.lock();
  if (!m_socket.is_open()) {
    m_lock.unlock();
    return -2;
  }
  const int result = m_socket.send(data, static_cast<int>(length));
  // The time is stored even when the send failed, so a failure also puts off the next heartbeat.
  m_last_send_us.store(current_micros(), std::memory_order_relaxed);
  m_lock.unlock();
  return result;
}

// Sends one record of the flow. It returns 0 when the whole record went out, -1 when the socket
// was full, and -2 when there was nothing to send or the send failed otherwise. next() has already
// moved the iterator, so the full case steps back by one, while after any other failure the
// iterator stays past the record.
int UMulticastSendChannel::handle_write() {
  if (m_iterator == nullptr) return -2;
  CachedFlow::Iterator::Record* record = m_iterator->next();
  if (record == nullptr) return -2;
  int result = -2;
  int error = 0;
  m_lock.lock();
  if (m_socket.is_open()) {
    result = m_socket.send(record->data, record->length);
    // Read at once, before a later call can overwrite the thread's last socket error.
    if (result < 0) error = BaseSocket::last_error();
    m_last_send_us.store(current_micros(), std::memory_order_relaxed);
  }
  m_lock.unlock();
  if (result == static_cast<int>(record->length)) return 0;
  if (result == -1 && BaseSocket::is_would_block(error)) {
    // Sent again at the next writable report.
    m_iterator->seek(m_iterator->sequence() - 1);
    return -1;
  }
  return -2;
}

void UMulticastSendChannel::get_sockets(Socket& read, Socket& write) {
  read = NO_SOCKET;
  // The socket is offered for writing only while records wait; an idle UDP socket is nearly always
  // writable and would keep waking the reactor.
  write = (m_iterator != nullptr && !m_iterator->at_end()) ? m_socket.socket() : NO_SOCKET;
}

// ---- SimpleUMulticastSender ----

bool SimpleUMulticastSender::bind(const char* group, const short& port, const char* interface_address) {
  // Nothing is registered with a reactor here: data leaves directly in send.
  return open_sender(m_socket, group, port, interface_address);
}

void SimpleUMulticastSender::close() { m_socket.close(); }

void SimpleUMulticastSender::send_heartbeat() {
  const std::uint64_t now = current_micros();
  if (now - m_last_send_us.load(std::memory_order_relaxed) <
      static_cast<std::uint64_t>(static_cast<std::uint32_t>(m_heartbeat_us)))
    return;
  if (!m_socket.is_open()) return;
  m_socket.send(kMulticastHeartbeat, kMulticastHeartbeatLength);
  // Reached only with an open socket, so a closed sender does not record a heartbeat it never
  // sent.
  m_last_send_us.store(now, std::memory_order_relaxed);
}

int SimpleUMulticastSender::send(const char* data, const unsigned& length) {
  if (!m_socket.is_open()) return -2;
  const int result = m_socket.send(data, static_cast<int>(length));
  m_last_send_us.store(current_micros(), std::memory_order_relaxed);
  return result;
}

}  // namespace VeloBase
