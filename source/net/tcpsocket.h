#pragma once

#include "reactor/basesocket.h"

namespace VeloBase {

// A TCP socket with SO_REUSEADDR and TCP_NODELAY, a connect bounded at about
// half a second, and the dotted local and peer addresses.
class TcpSocket : public BaseSocket {
 public:
  TcpSocket() = default;

  // Stores the socket, sets TCP_NODELAY and reads the addresses back.
  void attach(const Socket& socket) override;
  bool create() override;
  // Listens; on success the local address and port are read back. Returns
  // the system's listen result (0 on success).
  int listen(const int& backlog) override;
  // Never blocks: no socket (-1) when no connection is pending. A failed
  // readiness check closes this socket.
  Socket accept() override;
  // Connects within 500 ms. On success the addresses are filled and the
  // socket is blocking; on failure (a connection that met itself too) the
  // socket is closed.
  bool connect(const char* ip, const std::uint16_t& port) override;
  int send_to(const void* data, const int& length, const plat::Ipv4Endpoint& to) override;
  int recv_from(void* buffer, const int& size, plat::Ipv4Endpoint& from) override;

  // Reads the local address, then the peer's; false as soon as one fails
  // (what was read stays).
  bool read_addresses();

  const char* local_address() const { return m_local_address; }
  int local_port() const { return m_local_port; }
  const char* peer_address() const { return m_peer_address; }
  int peer_port() const { return m_peer_port; }

  static constexpr int kConnectWaitMs = 500;

 private:
  bool read_local_address();
  void clear_addresses();

  char m_local_address[32] = {};
  int m_local_port = 0;
  char m_peer_address[32] = {};
  int m_peer_port = 0;
};

}  // namespace VeloBase
