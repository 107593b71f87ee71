#pragma once
// Thin classes over IPv4 sockets. Addresses are dotted texts and ports host
// order numbers; there is no name resolution.

#include <cstdint>

#include "platform/socket.h"

namespace VeloBase {

using Socket = plat::SocketHandle;
inline constexpr Socket NO_SOCKET = plat::kNoSocket;  // -1: descriptor 0 is a real socket

// One socket and the socket operations. The results of send and recv are
// passed on unchanged (bytes, 0 from recv when the peer closed, negative on
// error); last_error and is_would_block tell a would-block from a real error.
class BaseSocket {
 public:
  BaseSocket() = default;
  virtual ~BaseSocket();  // closes the socket when there is one
  BaseSocket(const BaseSocket&) = delete;
  BaseSocket& operator=(const BaseSocket&) = delete;

  virtual void attach(const Socket& socket);
  // Opens the socket; false when the system gave none.
  virtual bool create() = 0;
  virtual void close();
  // The system's listen result: 0 on success, negative on failure.
  virtual int listen(const int& backlog);
  virtual Socket accept();
  // True when the connect call succeeded at once.
  virtual bool connect(const char* ip, const std::uint16_t& port);
  // A null ip binds to every local address.
  virtual bool bind(const char* ip, const std::uint16_t& port);
  virtual int send_to(const void* data, const int& length, const plat::Ipv4Endpoint& to) = 0;
  virtual int send(const void* data, const int& length);
  virtual int recv_from(void* buffer, const int& size, plat::Ipv4Endpoint& from) = 0;
  virtual int recv(void* buffer, const int& size);
  // Waits for readability (writability) for seconds + milliseconds:
  // 1 ready, 0 time-out, negative on error.
  virtual int wait_readable(const int& seconds, const int& milliseconds);
  virtual int wait_writable(const int& seconds, const int& milliseconds);

  Socket socket() const { return m_socket; }
  bool is_open() const { return m_socket != NO_SOCKET; }
  bool set_nonblocking(const bool& on);
  // The socket's blocking mode: 0 when set, -1 when the system refused.
  int set_blocking(const bool& blocking) { return set_nonblocking(!blocking) ? 0 : -1; }

  static int last_error() { return plat::last_error(); }
  static bool is_would_block(const int& error) { return plat::is_would_block(error); }

 protected:
  int wait(unsigned wanted, const int& seconds, const int& milliseconds);

  Socket m_socket = NO_SOCKET;
};

}  // namespace VeloBase
