#pragma once
// IPv4 sockets, readiness waits and the wake-up handle. Sockets are created
// close-on-exec; -1 means "no socket" (descriptor 0 is a real one here).

#include <cstddef>
#include <cstdint>

namespace VeloBase::plat {

using SocketHandle = int;
inline constexpr SocketHandle kNoSocket = -1;

// An IPv4 address and port, both in host order.
struct Ipv4Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

inline constexpr std::uint32_t kAnyAddress = 0;
inline constexpr std::uint32_t kNoneAddress = 0xffffffffu;  // also 255.255.255.255

// Dotted text to an address (host order); kNoneAddress when not dotted IPv4.
std::uint32_t parse_ipv4(const char* text);
// Dotted text of an address, NUL-terminated, into out (at least 16 bytes).
void format_ipv4(std::uint32_t address, char* out, std::size_t size);

SocketHandle tcp_socket();
SocketHandle udp_socket();
void close_socket(SocketHandle socket);

enum class SocketOption { reuse_address, tcp_nodelay, send_buffer, receive_buffer, broadcast };
bool set_socket_option(SocketHandle socket, SocketOption option, int value);
bool set_nonblocking(SocketHandle socket, bool on);
// The socket's pending error (SO_ERROR), cleared by reading it.
int pending_error(SocketHandle socket);

// The calling thread's last socket error.
int last_error();
// A non-blocking operation that could not be done now.
bool is_would_block(int error);
// A non-blocking connect that goes on in the background.
bool is_connect_in_progress(int error);

// These return the system call's result: 0 (or a count) on success, -1 on
// failure with last_error() telling why.
int connect_socket(SocketHandle socket, const Ipv4Endpoint& to);
int bind_socket(SocketHandle socket, const Ipv4Endpoint& at);
int listen_socket(SocketHandle socket, int backlog);
SocketHandle accept_socket(SocketHandle socket);  // close-on-exec
int send_socket(SocketHandle socket, const void* data, int length);  // never raises SIGPIPE
int recv_socket(SocketHandle socket, void* buffer, int size);
int send_to_socket(SocketHandle socket, const void* data, int length, const Ipv4Endpoint& to);
bool local_endpoint(SocketHandle socket, Ipv4Endpoint& out);
bool peer_endpoint(SocketHandle socket, Ipv4Endpoint& out);

// One whole datagram with its sender. A datagram longer than `size` is
// consumed and refused: -1 with last_error() EMSGSIZE (never a cut datagram).
int recv_datagram(SocketHandle socket, void* buffer, int size, Ipv4Endpoint& from);

// IPv4 multicast. Addresses in host order.
bool is_multicast_address(std::uint32_t address);
// Membership of `group` on the local interface that owns `interface_address`
// (IP_ADD_MEMBERSHIP); 0 on success, -1 on failure.
int join_multicast_group(SocketHandle socket, std::uint32_t group, std::uint32_t interface_address);
// Datagrams sent by this socket leave through the interface that owns
// `interface_address` (IP_MULTICAST_IF).
bool set_multicast_interface(SocketHandle socket, std::uint32_t interface_address);
// Hop limit of sent datagrams (IP_MULTICAST_TTL, one byte).
bool set_multicast_ttl(SocketHandle socket, int ttl);

// Readiness wait over a list of sockets (ppoll: no limit on descriptor
// values). A socket in error or hung up counts as ready for what it waits
// for, so that its owner learns the error from recv or send.
enum : unsigned { WAIT_READ = 1u, WAIT_WRITE = 2u };
struct WaitItem {
  SocketHandle socket = kNoSocket;
  unsigned wanted = 0;  // WAIT_READ and/or WAIT_WRITE
  unsigned ready = 0;   // set by wait_sockets
};
// Waits up to timeout_us microseconds (0: just looks). Returns the number of
// ready items, 0 on time-out, -1 on error. Interrupted waits are resumed.
int wait_sockets(WaitItem* items, int count, std::int64_t timeout_us);

// Wake-up handle (an eventfd): readable while signalled.
SocketHandle wake_create();
void wake_close(SocketHandle wake);
// Never blocks. True when the signal was written.
bool wake_signal(SocketHandle wake);
// Clears the signal; returns how many signals were pending (0 when none).
std::uint64_t wake_drain(SocketHandle wake);

// Alarm handle (a timerfd on the monotonic clock): readable once its
// deadline has passed. Any thread may move the deadline; the thread waiting
// on it is not woken by the move, only by the deadline.
SocketHandle alarm_create();
void alarm_close(SocketHandle alarm);
// The deadline, in nanoseconds of the monotonic clock (std::chrono::
// steady_clock's); 0: none. True when set.
bool alarm_set(SocketHandle alarm, std::int64_t deadline_ns);
// Clears the readiness; true when the deadline had passed.
bool alarm_drain(SocketHandle alarm);

}  // namespace VeloBase::plat
