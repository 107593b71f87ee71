#pragma once
// UDP reception that tells a datagram longer than the buffer apart: such a datagram is
// reported as truncated instead of handing on its first bytes as if they were whole.

#include "platform/socket.h"

namespace VeloBase::plat {

// Receives one datagram without blocking longer than the socket does. Returns the number of
// bytes stored (0 or more), or -1 on error or when nothing waits (last_error() tells which).
// truncated is set when the datagram was longer than size (its tail is lost).
int udp_receive(SocketHandle socket, void* buffer, int size, Ipv4Endpoint& from, bool& truncated);

}  // namespace VeloBase::plat
