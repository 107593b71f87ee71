/*
 * Forwards the operations of one held socket to the platform layer, building endpoints from
 * address texts and ports. The object owns the descriptor it holds, and NO_SOCKET marks that there
 * is none. Both timed waits go through one shared helper.
 */
#include "reactor/basesocket.h"

namespace VeloBase {

BaseSocket::~BaseSocket() {
  if (m_socket != NO_SOCKET) plat::close_socket(m_socket);
}

// From here on the descriptor is closed by this object, so the caller must not close it too.
void BaseSocket::attach(const Socket& socket) { m_socket = socket; }

void BaseSocket::close() {
  if (m_socket == NO_SOCKET) return;
  plat::close_socket(m_socket);
  // Makes a second close, or the destructor, do nothing; the system may have given the same number
  // to another socket by then.
  m_socket = NO_SOCKET;
}

int BaseSocket::listen(const int& backlog) { return plat::listen_socket(m_socket, backlog); }

Socket BaseSocket::accept() { return plat::accept_socket(m_socket); }

bool BaseSocket::connect(const char* ip, const std::uint16_t& port) {
  return plat::connect_socket(m_socket, plat::Ipv4Endpoint{plat::parse_ipv4(ip), port}) == 0;
}

bool BaseSocket::bind(const char* ip, const std::uint16_t& port) {
  const std::uint32_t address = ip == nullptr ? plat::kAnyAddress : plat::parse_ipv4(ip);
  return plat::bind_socket(m_socket, plat::Ipv4Endpoint{address, port}) == 0;
}

int BaseSocket::send(const void* data, const int& length) { return plat::send_socket(m_socket, data, length); }

int BaseSocket::recv(void* buffer, const int& size) { return plat::recv_socket(m_socket, buffer, size); }

int BaseSocket::wait(unsigned wanted, const int& seconds, const int& milliseconds) {
  plat::WaitItem item;
  item.socket = m_socket;
  item.wanted = wanted;
  if (m_socket == NO_SOCKET) return -1;
  // Summed in 64 bits as microseconds: 2 seconds and 500 milliseconds give 2000000 + 500000 =
  // 2500000.
  return plat::wait_sockets(&item, 1,
                            static_cast<std::int64_t>(seconds) * 1000000 + static_cast<std::int64_t>(milliseconds) * 1000);
}

int BaseSocket::wait_readable(const int& seconds, const int& milliseconds) {
  return wait(plat::WAIT_READ, seconds, milliseconds);
}

int BaseSocket::wait_writable(const int& seconds, const int& milliseconds) {
  return wait(plat::WAIT_WRITE, seconds, milliseconds);
}

bool BaseSocket::set_nonblocking(const bool& on) { return plat::set_nonblocking(m_socket, on); }

}  // namespace VeloBase
