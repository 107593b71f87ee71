/*
 * A thin IPv4 layer over the Linux socket calls: callers keep addresses and ports in host order,
 * and the conversion to network order happens here, next to the system call. Transfers and waits
 * repeat calls that a signal cut short, and other failures leave their reason in errno for
 * last_error. wait_sockets can watch the eventfd and timerfd handles along with sockets, as these
 * turn readable on a signal or a deadline and stay so until drained.
 */
#include "platform/socket.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace VeloBase::plat {

namespace {
sockaddr_in to_sockaddr(const Ipv4Endpoint& endpoint) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(endpoint.address);
  sa.sin_port = htons(endpoint.port);
  return sa;
}
Ipv4Endpoint from_sockaddr(const sockaddr_in& sa) {
  return Ipv4Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}
// Gives wait_sockets its time base; setting the wall clock does not move it, so a wait is neither
// stretched nor cut.
std::int64_t monotonic_us() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}
}  // namespace

std::uint32_t parse_ipv4(const char* text) {
  if (text == nullptr) return kNoneAddress;
  in_addr_t a = inet_addr(text);
  // inet_addr reports failure as all ones, which reads the same in either byte order and so equals
  // kNoneAddress.
  return ntohl(a);
}

void format_ipv4(std::uint32_t address, char* out, std::size_t size) {
  if (size == 0) return;
  // For example, 0xC0A80001 gives 192.168.0.1. The longest text has 15 characters plus the NUL;
  // snprintf cuts it if size is smaller.
  std::snprintf(out, size, "%u.%u.%u.%u", (address >> 24) & 0xff, (address >> 16) & 0xff, (address >> 8) & 0xff,
                address & 0xff);
}

SocketHandle tcp_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); }
SocketHandle udp_socket() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP); }

void close_socket(SocketHandle socket) {
  if (socket >= 0) ::close(socket);  // not retried on EINTR: the descriptor is gone either way
}

bool set_socket_option(SocketHandle socket, SocketOption option, int value) {
  // SOL_SOCKET suits every option here but tcp_nodelay, which replaces the level as well as the
  // name.
  int level = SOL_SOCKET, name = 0;
  switch (option) {
    case SocketOption::reuse_address: name = SO_REUSEADDR; break;
    case SocketOption::tcp_nodelay: level = IPPROTO_TCP; name = TCP_NODELAY; break;
    case SocketOption::send_buffer: name = SO_SNDBUF; break;
    case SocketOption::receive_buffer: name = SO_RCVBUF; break;
    case SocketOption::broadcast: name = SO_BROADCAST; break;
  }
  return ::setsockopt(socket, level, name, &value, sizeof value) == 0;
}

bool set_nonblocking(SocketHandle socket, bool on) {
  int flags = ::fcntl(socket, F_GETFL, 0);
  if (flags < 0) return false;
  // Changes the one bit in the flags just read, so the descriptor's other status flags survive
  // F_SETFL.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(socket, F_SETFL, flags) == 0;
}

int pending_error(SocketHandle socket) {
  int error = 0;
  socklen_t length = sizeof error;
  // If the query itself fails, its errno is returned instead, so a bad descriptor does not look
  // like "no error".
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

int last_error() { return errno; }
bool is_would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
// EINTR belongs here because an interrupted connect carries on in the background. That is also why
// connect_socket does not repeat the call: a second connect would report EALREADY or EISCONN
// rather than the outcome.
bool is_connect_in_progress(int error) { return error == EINPROGRESS || error == EINTR || error == EALREADY; }

int connect_socket(SocketHandle socket, const Ipv4Endpoint& to) {
  sockaddr_in sa = to_sockaddr(to);
  return ::connect(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

int bind_socket(SocketHandle socket, const Ipv4Endpoint& at) {
  sockaddr_in sa = to_sockaddr(at);
  return ::bind(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

int listen_socket(SocketHandle socket, int backlog) { return ::listen(socket, backlog); }

SocketHandle accept_socket(SocketHandle socket) {
  for (;;) {
    int accepted = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0 || errno != EINTR) return accepted;
  }
}

int send_socket(SocketHandle socket, const void* data, int length) {
  // A negative length would become a huge size_t in the cast below, so it is refused with errno
  // set as a system call would.
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  for (;;) {
    // May take fewer bytes than asked on a stream socket; the caller has to send the rest. With
    // MSG_NOSIGNAL a closed peer shows up as EPIPE.
    ssize_t n = ::send(socket, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return static_cast<int>(n);
  }
}

int recv_socket(SocketHandle socket, void* buffer, int size) {
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  for (;;) {
    // On a stream socket, 0 for a non-zero size means that the peer has finished sending, not that
    // there is no data yet; the latter is -1 with a would-block error.
    ssize_t n = ::recv(socket, buffer, static_cast<size_t>(size), 0);
    if (n >= 0 || errno != EINTR) return static_cast<int>(n);
  }
}

int send_to_socket(SocketHandle socket, const void* data, int length, const Ipv4Endpoint& to) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_in sa = to_sockaddr(to);
  for (;;) {
    ssize_t n = ::sendto(socket, data, static_cast<size_t>(length), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n >= 0 || errno != EINTR) return static_cast<int>(n);
  }
}

int recv_datagram(SocketHandle socket, void* buffer, int size, Ipv4Endpoint& from) {
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  for (;;) {
    sockaddr_in sa{};
    // Set anew on each attempt, because recvfrom takes the buffer's size from it and writes the
    // address length back.
    socklen_t length = sizeof sa;
    // MSG_TRUNC: the result is the datagram's real length even when it did not fit.
    ssize_t n = ::recvfrom(socket, buffer, static_cast<size_t>(size), MSG_TRUNC, reinterpret_cast<sockaddr*>(&sa),
                           &length);
    if (n >= 0) {
      // For example, a 2000-byte datagram read with size 1500 gives n = 2000 and is refused;
      // `from` is left unchanged.
      if (n > size) {
        errno = EMSGSIZE;
        return -1;
      }
      from = from_sockaddr(sa);
      return static_cast<int>(n);
    }
    if (errno != EINTR) return -1;
  }
}

bool is_multicast_address(std::uint32_t address) { return (address >> 28) == 0xE; }

int join_multicast_group(SocketHandle socket, std::uint32_t group, std::uint32_t interface_address) {
  ip_mreq request{};
  request.imr_multiaddr.s_addr = htonl(group);
  request.imr_interface.s_addr = htonl(interface_address);
  return ::setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0 ? 0 : -1;
}

bool set_multicast_interface(SocketHandle socket, std::uint32_t interface_address) {
  in_addr address{};
  address.s_addr = htonl(interface_address);
  return ::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address) == 0;
}

bool set_multicast_ttl(SocketHandle socket, int ttl) {
  // Clamped before narrowing to the single byte: 300 becomes 255 rather than wrapping to 44, and
  // -1 becomes 0, which keeps datagrams on this host.
  const unsigned char value = static_cast<unsigned char>(ttl < 0 ? 0 : ttl > 255 ? 255 : ttl);
  return ::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value) == 0;
}

bool local_endpoint(SocketHandle socket, Ipv4Endpoint& out) {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&sa), &length) != 0 || sa.sin_family != AF_INET) return false;
  out = from_sockaddr(sa);
  return true;
}

bool peer_endpoint(SocketHandle socket, Ipv4Endpoint& out) {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&sa), &length) != 0 || sa.sin_family != AF_INET) return false;
  out = from_sockaddr(sa);
  return true;
}

int wait_sockets(WaitItem* items, int count, std::int64_t timeout_us) {
  if (count < 0) return -1;
  // Up to 128 items are served from the stack; only longer lists cost an allocation.
  pollfd local[128];
  std::vector<pollfd> heap;
  pollfd* fds = local;
  if (count > 128) {
    heap.resize(static_cast<size_t>(count));
    fds = heap.data();
  }
  for (int i = 0; i < count; ++i) {
    fds[i].fd = items[i].socket;  // a negative descriptor is skipped by ppoll
    fds[i].events = static_cast<short>(((items[i].wanted & WAIT_READ) ? POLLIN : 0) |
                                       ((items[i].wanted & WAIT_WRITE) ? POLLOUT : 0));
    fds[i].revents = 0;
    // Cleared before the wait, so no mark from an earlier call remains after a time-out or an
    // error.
    items[i].ready = 0;
  }
  if (timeout_us < 0) timeout_us = 0;
  // Fixed once, so that repeated signals cannot prolong the wait: a 500,000 us wait interrupted
  // after 200,000 us resumes with 300,000.
  const std::int64_t deadline = monotonic_us() + timeout_us;
  int result;
  for (;;) {
    // Splits microseconds into seconds and nanoseconds: 1,500,000 us gives 1 s and 500,000,000 ns.
    timespec wait{static_cast<time_t>(timeout_us / 1000000), static_cast<long>((timeout_us % 1000000) * 1000)};
    result = ::ppoll(fds, static_cast<nfds_t>(count), &wait, nullptr);
    if (result >= 0 || errno != EINTR) break;
    timeout_us = deadline - monotonic_us();
    if (timeout_us < 0) timeout_us = 0;
  }
  if (result <= 0) return result;
  int ready = 0;
  for (int i = 0; i < count; ++i) {
    const short r = fds[i].revents;
    if (r == 0) continue;
    // poll reports these conditions even when not asked for. They are passed on as whichever
    // readiness the item wanted; an item that wants neither gets no mark and is not counted.
    const bool failed = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    if ((items[i].wanted & WAIT_READ) && (failed || (r & POLLIN))) items[i].ready |= WAIT_READ;
    if ((items[i].wanted & WAIT_WRITE) && (failed || (r & POLLOUT))) items[i].ready |= WAIT_WRITE;
    if (items[i].ready) ++ready;
  }
  return ready;
}

// Non-blocking, so that wake_drain returns at once when nothing is pending and wake_signal does
// not wait on a full counter.
SocketHandle wake_create() { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void wake_close(SocketHandle wake) {
  if (wake >= 0) ::close(wake);
}

bool wake_signal(SocketHandle wake) {
  const std::uint64_t one = 1;
  for (;;) {
    ssize_t n = ::write(wake, &one, sizeof one);
    if (n == static_cast<ssize_t>(sizeof one)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;  // EAGAIN: the counter is full, the reader is woken anyway
  }
}

std::uint64_t wake_drain(SocketHandle wake) {
  std::uint64_t count = 0;
  for (;;) {
    // One read takes the whole counter and resets it: three signals drain as 3, and the next drain
    // gives 0.
    ssize_t n = ::read(wake, &count, sizeof count);
    if (n == static_cast<ssize_t>(sizeof count)) return count;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

SocketHandle alarm_create() { return ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC); }

void alarm_close(SocketHandle alarm) {
  if (alarm >= 0) ::close(alarm);
}

bool alarm_set(SocketHandle alarm, std::int64_t deadline_ns) {
  itimerspec when{};
  // An all-zero it_value disarms the timer, so 0 and negative deadlines both mean none. Otherwise
  // 2,500,000,000 gives 2 s and 500,000,000 ns.
  if (deadline_ns > 0) {
    when.it_value.tv_sec = static_cast<time_t>(deadline_ns / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(deadline_ns % 1000000000);
  }
  // The time is absolute, so a deadline already past fires at once. it_interval stays zero, which
  // makes the alarm fire once per setting.
  return ::timerfd_settime(alarm, TFD_TIMER_ABSTIME, &when, nullptr) == 0;
}

bool alarm_drain(SocketHandle alarm) {
  std::uint64_t expirations = 0;
  for (;;) {
    ssize_t n = ::read(alarm, &expirations, sizeof expirations);
    // Reading resets the expiration count, so the handle stops being readable until a newly set
    // deadline passes.
    if (n == static_cast<ssize_t>(sizeof expirations)) return expirations > 0;
    if (n < 0 && errno == EINTR) continue;
    return false;  // EAGAIN: not passed (or moved since)
  }
}

}  // namespace VeloBase::plat
