#include "net/tcpsocket.h"

#include <cstring>

namespace VeloBase {

void TcpSocket::attach(const Socket& socket) {
  m_socket = socket;
  plat::set_socket_option(m_socket, plat::SocketOption::tcp_nodelay, 1);
  read_addresses();
}

bool TcpSocket::create() {
  close();  // an open socket would otherwise be lost
  clear_addresses();
  m_socket = plat::tcp_socket();
  if (m_socket == NO_SOCKET) return false;
  plat::set_socket_option(m_socket, plat::SocketOption::reuse_address, 1);
  plat::set_socket_option(m_socket, plat::SocketOption::tcp_nodelay, 1);
  return true;
}

int TcpSocket::listen(const int& backlog) {
  const int result = plat::listen_socket(m_socket, backlog);
  if (result == 0) read_local_address();  // a listener has no peer
  return result;
}

Socket TcpSocket::accept() {
  const int ready = wait_readable(0, 0);
  if (ready < 0) {
    close();
    return NO_SOCKET;
  }
  if (ready == 0) return NO_SOCKET;
  return plat::accept_socket(m_socket);
}

bool TcpSocket::connect(const char* ip, const std::uint16_t& port) {
  if (m_socket == NO_SOCKET) return false;
  set_nonblocking(true);
  if (!BaseSocket::connect(ip, port)) {
    // "In progress" is the usual answer of a non-blocking connect; any
    // other error (a refused loopback port, say) is final at once.
    if (!plat::is_connect_in_progress(plat::last_error()) || wait_writable(0, kConnectWaitMs) <= 0 ||
        plat::pending_error(m_socket) != 0) {
      close();
      return false;
    }
  }
  // A connect to a port of this machine that nobody listens on can meet
  // itself: when the system gives the socket that very port as its own end,
  // the two ends open together and the socket talks to itself alone (it
  // would even answer its own heartbeats). It fails as a refused connect does.
  if (!read_addresses() ||
      (m_local_port == m_peer_port && std::strcmp(m_local_address, m_peer_address) == 0)) {
    close();
    return false;
  }
  set_nonblocking(false);
  return true;
}

int TcpSocket::send_to(const void*, const int&, const plat::Ipv4Endpoint&) { return 0; }
int TcpSocket::recv_from(void*, const int&, plat::Ipv4Endpoint&) { return 0; }

bool TcpSocket::read_local_address() {
  plat::Ipv4Endpoint local;
  if (!plat::local_endpoint(m_socket, local)) return false;
  plat::format_ipv4(local.address, m_local_address, sizeof m_local_address);
  m_local_port = local.port;
  return true;
}

bool TcpSocket::read_addresses() {
  if (!read_local_address()) return false;
  plat::Ipv4Endpoint peer;
  if (!plat::peer_endpoint(m_socket, peer)) return false;
  plat::format_ipv4(peer.address, m_peer_address, sizeof m_peer_address);
  m_peer_port = peer.port;
  return true;
}

void TcpSocket::clear_addresses() {
  m_local_address[0] = m_peer_address[0] = '\0';
  m_local_port = m_peer_port = 0;
}

}  // namespace VeloBase
