/*
 * Receives one datagram with its sender's address, starting over when a signal interrupts the
 * call.
 */
#include "platform/udp.h"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace VeloBase::plat {

int udp_receive(SocketHandle socket, void* buffer, int size, Ipv4Endpoint& from, bool& truncated) {
  truncated = false;
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  for (;;) {
    sockaddr_in sa{};
    iovec io{buffer, static_cast<size_t>(size)};
    msghdr message{};
    message.msg_name = &sa;
    message.msg_namelen = sizeof sa;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    ssize_t n = ::recvmsg(socket, &message, MSG_TRUNC);
    if (n >= 0) {
      from = Ipv4Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
      // With MSG_TRUNC, Linux returns the datagram's real length: 1500 bytes arriving for a size
      // of 1000 give n = 1500, so truncated is set and 1000 returned.
      truncated = (message.msg_flags & MSG_TRUNC) != 0 || n > size;
      return static_cast<int>(n > size ? size : n);
    }
    if (errno != EINTR) return -1;
  }
}

}  // namespace VeloBase::plat
