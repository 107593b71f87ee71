#include "udpsession/mdudpsession.h"

#include <cstdio>

#include "platform/udp.h"

namespace VELOLEV2API {

namespace plat = VeloBase::plat;

MDUDPSession::MDUDPSession(Lev2FeedSink* sink, VeloBase::Reactor* reactor, const char* peer_host, int peer_port)
    : m_sink(sink), m_reactor(reactor) {
  m_socket = plat::udp_socket();
  if (m_socket != plat::kNoSocket) {
    plat::set_socket_option(m_socket, plat::SocketOption::receive_buffer, kSocketBufferSize);
    plat::set_socket_option(m_socket, plat::SocketOption::reuse_address, 1);
    plat::set_socket_option(m_socket, plat::SocketOption::broadcast, 1);
  }
  if (m_socket == plat::kNoSocket || plat::bind_socket(m_socket, plat::Ipv4Endpoint{plat::kAnyAddress, 0}) != 0) {
    // A library never ends its host: the feed goes on without a socket, so it receives
    // nothing and sends nothing, and the rest of the API works as usual.
    std::fprintf(stderr, "RuntimeError:%s in line %d of file %s\n", "UDPSession CANNOT BIND RANDOM ADDRESS", __LINE__,
                 "source/udpsession/udpsession");
    std::fflush(stderr);
    plat::close_socket(m_socket);
    m_socket = plat::kNoSocket;
  } else {
    plat::set_nonblocking(m_socket, true);
  }
  const std::uint32_t address = peer_host != nullptr ? plat::parse_ipv4(peer_host) : plat::kNoneAddress;
  if (address != plat::kNoneAddress && peer_port > 0 && peer_port <= 65535) {
    m_has_peer = true;
    m_peer = plat::Ipv4Endpoint{address, static_cast<std::uint16_t>(peer_port)};
  }
  m_timer = m_reactor->add_timer(kResendTimerId, kResendIntervalUs, true, this);
  m_reactor->add_handler(this);
}

MDUDPSession::~MDUDPSession() {
  m_reactor->remove_timer(m_timer);
  m_reactor->remove_handler(this);
  // The reactor no longer reaches the session: the socket is ours.
  std::lock_guard<std::mutex> lock(m_registration_mutex);
  plat::close_socket(m_socket);
  m_socket = plat::kNoSocket;
}

int MDUDPSession::local_port() const {
  plat::Ipv4Endpoint local;
  return plat::local_endpoint(m_socket, local) ? local.port : 0;
}

int MDUDPSession::session_id() const {
  std::lock_guard<std::mutex> lock(m_registration_mutex);
  return m_session_id;
}

int MDUDPSession::send(const void* data, int length) {
  std::lock_guard<std::mutex> lock(m_registration_mutex);
  return send_locked(data, length);
}

int MDUDPSession::send_locked(const void* data, int length) {
  if (m_socket == plat::kNoSocket || !m_has_peer) return -1;
  // A send the system cannot take now is tried a few times; the resend timer tries again later.
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    if (plat::send_to_socket(m_socket, data, length, m_peer) == length) return 0;
  }
  return -1;
}

int MDUDPSession::register_session(int session_id) {
  std::lock_guard<std::mutex> lock(m_registration_mutex);
  m_session_id = session_id;
  build_registration(m_registration, session_id);
  // A new registration waits for its own acknowledgement: one lost datagram must not leave the
  // feed silent after a new login.
  m_acknowledged.store(false);
  return send_locked(m_registration.data(), m_registration.length());
}

bool MDUDPSession::on_timer(VeloBase::Timer* timer) {
  if (timer == m_timer && !m_acknowledged.load()) {
    std::lock_guard<std::mutex> lock(m_registration_mutex);
    if (m_session_id > 0) send_locked(m_registration.data(), m_registration.length());
  }
  return true;
}

bool MDUDPSession::poll() {
  if (m_socket == plat::kNoSocket) return false;
  plat::WaitItem item;
  item.socket = m_socket;
  item.wanted = plat::WAIT_READ;
  if (plat::wait_sockets(&item, 1, kReadWaitUs) <= 0) return false;
  bool work = false;
  for (int cycle = 0; cycle < kReadCycles; ++cycle) {
    plat::Ipv4Endpoint from;
    bool truncated = false;
    const int n = plat::udp_receive(m_socket, m_buffer, kReceiveBufferSize, from, truncated);
    if (n < 0) break;
    work = true;
    if (truncated) continue;  // longer than any datagram of the feed: its tail is lost
    if (!m_has_peer || from.address != m_peer.address || from.port != m_peer.port) continue;
    on_datagram(m_buffer, n);
  }
  return work;
}

void MDUDPSession::on_datagram(const std::uint8_t* data, int length) {
  if (length < 4) return;
  if (datagram_type(data, static_cast<std::size_t>(length)) == kLev2RegistrationAck) {
    m_acknowledged.store(true);
    return;
  }
  m_sink->FeedDatagram(data, static_cast<std::size_t>(length));
}

}  // namespace VELOLEV2API
