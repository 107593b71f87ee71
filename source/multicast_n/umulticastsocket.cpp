#include "multicast_n/umulticastsocket.h"

#include <cstdio>
#include <cstring>

#include "platform/adapters.h"
#include "platform/socket.h"
#include "reactor/thread.h"

namespace VeloBase {

namespace {

constexpr const char* kSourceUnit = "../../source/multicast_n/umulticastsocket";
// Lines under which the set-up failures are reported.
constexpr int kLineAdapterQuery = 208;
constexpr int kLineNoAdapter = 24;
constexpr int kLineNonBlocking = 61;
constexpr int kLineBindInterface = 163;

constexpr int kSendBufferSize = 10000000;
constexpr int kMulticastTtl = 8;

std::string address_text(std::uint32_t address) {
  char text[16];
  plat::format_ipv4(address, text, sizeof text);
  return text;
}

bool empty_text(const char* text) { return text == nullptr || text[0] == '\0'; }

// A dotted IPv4 text, strictly: inet_addr's other forms ("1", "0x7f.1") and
// trailing or leading blanks are refused.
bool parse_dotted(const char* text, std::uint32_t& out) {
  if (text == nullptr) return false;
  unsigned parts[4];
  int consumed = 0;
  if (std::sscanf(text, "%3u.%3u.%3u.%3u%n", &parts[0], &parts[1], &parts[2], &parts[3], &consumed) != 4) return false;
  if (text[consumed] != '\0' || text[0] < '0' || text[0] > '9') return false;
  out = 0;
  for (unsigned p : parts) {
    if (p > 255) return false;
    out = (out << 8) | p;
  }
  return true;
}

// Keeps at most size - 1 characters of a text; null keeps nothing.
void copy_text(char* out, std::size_t size, const char* text) {
  if (text == nullptr) {
    out[0] = '\0';
    return;
  }
  std::size_t n = 0;
  while (n + 1 < size && text[n] != '\0') ++n;
  std::memcpy(out, text, n);
  out[n] = '\0';
}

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

void report_multicast_setup_error(const char* text, int line) {
  std::fprintf(stderr, "RuntimeError:%s in line %d of file %s\n", text, line, kSourceUnit);
  std::fflush(stderr);
}

std::vector<MulticastAdapter> system_multicast_adapters() {
  std::vector<MulticastAdapter> adapters;
  // No fixed limit: the list is read again with room to spare until it fits.
  for (int room = 64; room <= 65536; room *= 4) {
    std::vector<plat::Ipv4Interface> list(static_cast<std::size_t>(room));
    const int count = plat::list_ipv4_interfaces(list.data(), room);
    if (count < 0) {
      report_multicast_setup_error("GetAdaptersInfo Failed", kLineAdapterQuery);
      return adapters;
    }
    if (count == room) continue;
    for (int i = 0; i < count; ++i) {
      if (!list[i].ethernet && !list[i].loopback) continue;
      adapters.push_back({address_text(list[i].address), address_text(list[i].mask), list[i].loopback});
    }
    return adapters;
  }
  report_multicast_setup_error("GetAdaptersInfo Failed", kLineAdapterQuery);
  return adapters;
}

// ---- UMulticastSocket ----

UMulticastSocket::UMulticastSocket() { load(system_multicast_adapters()); }

UMulticastSocket::UMulticastSocket(const std::vector<MulticastAdapter>& adapters) { load(adapters); }

void UMulticastSocket::load(const std::vector<MulticastAdapter>& adapters) {
  for (const MulticastAdapter& adapter : adapters) {
    // An address met again replaces the mask.
    (adapter.named_only ? m_named_only : m_adapters)[adapter.address] = adapter.mask;
  }
  if (m_adapters.empty()) {
    // Joins still work on an adapter named exactly; the automatic choice has none.
    report_multicast_setup_error("GetAdaptersInfo Failed", kLineNoAdapter);
  }
  m_chosen = m_adapters.begin();
}

bool UMulticastSocket::create() {
  close();
  m_socket = plat::udp_socket();
  if (m_socket == NO_SOCKET) {
    report_multicast_setup_error("Can not set FIONBIO for socket", kLineNonBlocking);
    return false;
  }
  plat::set_socket_option(m_socket, plat::SocketOption::reuse_address, 1);
  if (!plat::set_nonblocking(m_socket, true)) {
    report_multicast_setup_error("Can not set FIONBIO for socket", kLineNonBlocking);
    close();
    return false;
  }
  return true;
}

bool UMulticastSocket::choose_adapter(const char* interface_address) {
  if (!empty_text(interface_address)) {
    auto named = m_adapters.find(interface_address);
    if (named != m_adapters.end()) {
      m_chosen = named;
      m_chosen_address = named->first;
      return true;
    }
    auto only = m_named_only.find(interface_address);
    if (only != m_named_only.end()) {
      m_chosen_address = only->first;
      return true;
    }
  }
  if (m_adapters.empty()) {
    m_chosen_address.clear();
    return false;
  }
  // The next adapter in address order, from the last back to the first.
  if (m_chosen == m_adapters.end() || ++m_chosen == m_adapters.end()) m_chosen = m_adapters.begin();
  m_chosen_address = m_chosen->first;
  return true;
}

bool UMulticastSocket::join(const char* group, const short& port, const char* source, const char* interface_address) {
  if (!is_open()) return false;
  const bool chosen = choose_adapter(interface_address);
  if (m_join_receive_buffer > 0)
    plat::set_socket_option(m_socket, plat::SocketOption::receive_buffer, m_join_receive_buffer);
  if (!chosen) return false;
  std::uint32_t group_address = 0, adapter = 0;
  if (!parse_dotted(group, group_address) || !plat::is_multicast_address(group_address)) return false;
  if (!parse_dotted(m_chosen_address.c_str(), adapter)) return false;
  const std::uint16_t group_port = static_cast<std::uint16_t>(port);
  if (plat::bind_socket(m_socket, plat::Ipv4Endpoint{group_address, group_port}) != 0) return false;
  if (plat::join_multicast_group(m_socket, group_address, adapter) != 0) return false;
  m_filter_on = false;
  if (!empty_text(source)) {
    std::uint32_t sender = 0;
    if (!parse_dotted(source, sender)) return false;
    m_filter = plat::Ipv4Endpoint{sender, group_port};
    m_filter_on = true;
  }
  return true;
}

bool UMulticastSocket::prepare_sender(const char* group, const short& port, const char* interface_address) {
  plat::set_socket_option(m_socket, plat::SocketOption::send_buffer, kSendBufferSize);
  plat::set_multicast_ttl(m_socket, kMulticastTtl);
  const std::uint16_t group_port = static_cast<std::uint16_t>(port);
  std::uint32_t group_address = 0, local = 0;
  if (!parse_dotted(group, group_address) || !parse_dotted(interface_address, local) ||
      !plat::set_multicast_interface(m_socket, local) ||
      plat::bind_socket(m_socket, plat::Ipv4Endpoint{local, group_port}) != 0) {
    report_multicast_setup_error("Bind Local Interface Failed", kLineBindInterface);
    return false;
  }
  m_destination = plat::Ipv4Endpoint{group_address, group_port};
  return true;
}

int UMulticastSocket::send(const void* data, const int& length) {
  return plat::send_to_socket(m_socket, data, length, m_destination);
}

int UMulticastSocket::recv(void* buffer, const int& size) {
  plat::Ipv4Endpoint from{};
  const int n = plat::recv_datagram(m_socket, buffer, size, from);
  if (n > 0 && m_filter_on && (from.address != m_filter.address || from.port != m_filter.port)) return 0;
  return n;
}

// ---- UMulticastRecvChannel ----

UMulticastRecvChannel::UMulticastRecvChannel(ChannelReactor* reactor, UMULTICAST::MulticastCallBack* callback,
                                             const int& timeout_us)
    : UMulticastChannel(reactor), m_callback(callback), m_timeout_us(timeout_us),
      m_buffer(new char[kMulticastRecvBufferSize]) {}

UMulticastRecvChannel::UMulticastRecvChannel(ChannelReactor* reactor, UMULTICAST::MulticastCallBack* callback,
                                             const int& timeout_us, const std::vector<MulticastAdapter>& adapters)
    : UMulticastChannel(reactor, adapters), m_callback(callback), m_timeout_us(timeout_us),
      m_buffer(new char[kMulticastRecvBufferSize]) {}

UMulticastRecvChannel::~UMulticastRecvChannel() {
  leave(0);
  delete[] m_buffer;
}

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
  return current_micros() - m_last_receive_us < static_cast<std::uint64_t>(static_cast<std::uint32_t>(m_timeout_us));
}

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
  if (n != kMulticastHeartbeatLength) m_callback->OnRecv(static_cast<unsigned>(n), m_buffer);
  return 0;
}

// ---- UMulticastSendChannel ----

UMulticastSendChannel::UMulticastSendChannel(ChannelReactor* reactor, CachedFlow* flow, const int& heartbeat_us)
    : UMulticastChannel(reactor), m_heartbeat_us(heartbeat_us), m_informer(reactor, this) {
  if (flow != nullptr) m_iterator = new CachedFlow::Iterator(flow, &m_informer, nullptr);
}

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
  m_lock.lock();
  m_socket.close();
  m_lock.unlock();
  return reason;
}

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
  m_last_send_us.store(current_micros(), std::memory_order_relaxed);
  m_lock.unlock();
  return result;
}

int UMulticastSendChannel::handle_write() {
  if (m_iterator == nullptr) return -2;
  CachedFlow::Iterator::Record* record = m_iterator->next();
  if (record == nullptr) return -2;
  int result = -2;
  int error = 0;
  m_lock.lock();
  if (m_socket.is_open()) {
    result = m_socket.send(record->data, record->length);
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
  write = (m_iterator != nullptr && !m_iterator->at_end()) ? m_socket.socket() : NO_SOCKET;
}

// ---- SimpleUMulticastSender ----

bool SimpleUMulticastSender::bind(const char* group, const short& port, const char* interface_address) {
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
  m_last_send_us.store(now, std::memory_order_relaxed);
}

int SimpleUMulticastSender::send(const char* data, const unsigned& length) {
  if (!m_socket.is_open()) return -2;
  const int result = m_socket.send(data, static_cast<int>(length));
  m_last_send_us.store(current_micros(), std::memory_order_relaxed);
  return result;
}

// ---- MulticastHandlerBase ----

template <class Channel>
MulticastHandlerBase<Channel>::MulticastHandlerBase(ChannelReactor* reactor, Channel* channel)
    : m_reactor(reactor), m_channel(channel) {
  m_timer = reactor->add_timer(kMulticastTimerId, kMulticastTimerIntervalUs, false, this);
}

template <class Channel>
void MulticastHandlerBase<Channel>::release() {
  m_reactor->remove_timer(m_timer);
  // The channel belongs to the reactor's thread: it is closed there.
  m_reactor->run_sync([this] { delete m_channel; });
}

template <class Channel>
void MulticastHandlerBase<Channel>::keep_address(const char* group, const int& port,
                                                 const char* interface_address) {
  copy_text(m_group, sizeof m_group, group);
  copy_text(m_interface, sizeof m_interface, interface_address);
  m_port = port;
}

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

void UMulticastRecvHandler::Init(const char* group, const int& port, const char* source,
                                 const char* interface_address, const char*, int) {
  keep_address(group, port, interface_address);
  copy_text(m_source, sizeof m_source, source);
}

void UMulticastRecvHandler::Start() { m_timer->enabled.store(true); }

void UMulticastRecvHandler::Stop() {
  m_reactor->run_sync([this] {
    m_channel->leave(0);
    m_timer->enabled.store(false);
    m_joined.store(false, std::memory_order_relaxed);
  });
}

bool UMulticastRecvHandler::on_timer(Timer* timer) {
  if (timer->id != kMulticastTimerId) return true;
  if (!m_joined.load(std::memory_order_relaxed)) {
    // A port outside 1..65535 never joins.
    const bool ok = m_port >= 1 && m_port <= 65535 &&
                    m_channel->join(m_group, static_cast<short>(m_port), m_source, m_interface);
    m_joined.store(ok, std::memory_order_relaxed);
  } else if (!m_channel->is_alive()) {
    m_channel->leave(-1);
    m_joined.store(false, std::memory_order_relaxed);
  }
  return true;
}

// ---- MulticastSendHandlerBase ----

template <class Sender>
void MulticastSendHandlerBase<Sender>::Init(const char* group, const int& port, const char* interface_address) {
  this->keep_address(group, port, interface_address);
}

template <class Sender>
void MulticastSendHandlerBase<Sender>::Start() {
  if (this->m_port < 1 || this->m_port > 65535) return;
  this->m_reactor->run_sync(
      [this] { this->m_channel->bind(this->m_group, static_cast<short>(this->m_port), this->m_interface); });
  this->m_timer->enabled.store(true);
}

template <class Sender>
int MulticastSendHandlerBase<Sender>::Send(const char* data, const unsigned& length) {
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
  m_reactor->run_sync([this] { m_channel->close(0); });
  m_timer->enabled.store(false);
}

// ---- SimpleUMulticastSendHandler ----

SimpleUMulticastSendHandler::SimpleUMulticastSendHandler(ChannelReactor* reactor, const int& heartbeat_us)
    : MulticastSendHandlerBase(reactor, new SimpleUMulticastSender(heartbeat_us)) {}

SimpleUMulticastSendHandler::~SimpleUMulticastSendHandler() { release(); }

void SimpleUMulticastSendHandler::Stop() {
  m_reactor->run_sync([this] {
    m_channel->close();
    m_timer->enabled.store(false);
  });
}

}  // namespace VeloBase
