#pragma once
// A TCP listener on a port that no other live test on this machine may still
// send its clients to, taken by the rules of support/port_claims.h (the test
// fronts' own: tests/front/ports.py). Free of GoogleTest, so that a
// benchmark's loopback front takes its ports as the tests do.

#include <unistd.h>

#include <cstdint>
#include <vector>

#include "net/tcpsocket.h"
#include "platform/socket.h"
#include "support/port_claims.h"

namespace velotest {

// How many of the system's offers are tried before the whole local range.
inline constexpr int kClaimAttempts = 64;

// Binds the socket anew to the port (0: the system's choice) and claims it:
// false when it cannot be bound there or another claim holds the port. Bound
// without SO_REUSEADDR, which would confine the system's choice to the lower
// half of the local range (tests/front/ports.py).
inline bool bind_and_claim(VeloBase::TcpSocket& socket, const char* address, std::uint16_t port) {
  if (!socket.create()) return false;
  VeloBase::plat::set_socket_option(socket.socket(), VeloBase::plat::SocketOption::reuse_address, 0);
  if (!socket.bind(address, port)) return false;
  VeloBase::plat::Ipv4Endpoint local{};
  return VeloBase::plat::local_endpoint(socket.socket(), local) && claim_port(local.port);
}

// Makes the socket listen on the address at the port, claimed; for port 0 at
// one of the system's offers or, should those all be claimed, of the whole
// local range. SO_REUSEADDR is set once bound. Null when it listens, else what
// failed (the socket is closed then). Its owner renews the claim
// (renew_port_claim) as it closes the listener.
inline const char* listen_claimed(VeloBase::TcpSocket& socket, const char* address, std::uint16_t port,
                                  int backlog) {
  bool claimed = false;
  if (port != 0) {
    claimed = bind_and_claim(socket, address, port);
  } else {
    std::vector<int> passed_over;  // copies that keep those ports bound, so the system offers others
    for (int attempt = 0; attempt < kClaimAttempts && !(claimed = bind_and_claim(socket, address, 0)); ++attempt) {
      passed_over.push_back(::dup(socket.socket()));
      socket.close();
    }
    for (int fd : passed_over) ::close(fd);
    for (std::uint16_t candidate : claimed ? std::vector<std::uint16_t>() : local_port_range()) {
      if (!port_claim_holds(candidate) && (claimed = bind_and_claim(socket, address, candidate))) break;
      socket.close();
    }
  }
  if (!claimed) {
    socket.close();
    return port != 0 ? "the port is taken, or another claim holds it"
                     : "no port of the local range is free of a live claim";
  }
  VeloBase::plat::set_socket_option(socket.socket(), VeloBase::plat::SocketOption::reuse_address, 1);
  if (socket.listen(backlog) != 0) {
    socket.close();
    return "listen failed";
  }
  return nullptr;
}

}  // namespace velotest
