#pragma once
// Loopback sockets for tests: a listener on 127.0.0.1 with a port the system
// chose (one at which no other live test's clients may knock), connected pairs
// made through it, and a port where nobody listens.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "net/tcpsocket.h"
#include "platform/socket.h"
#include "reactor/thread.h"
#include "support/port_claims.h"
#include "support/wait.h"

namespace velotest {

struct Listener {
  VeloBase::TcpSocket socket;
  // Takes a port that no live test may still send its clients to
  // (support/port_claims.h): one of the system's offers, or should those all
  // be claimed, of the whole local range. Bound without SO_REUSEADDR, which
  // would confine the system's choice to the lower half of the local range
  // (tests/front/ports.py), and set once bound. Another loopback address
  // (127.0.0.2) for a test of two addresses.
  explicit Listener(int backlog = 128, const char* address = "127.0.0.1") {
    bool claimed = false;
    std::vector<int> passed_over;  // copies that keep those ports bound, so the system offers others
    for (int attempt = 0; attempt < kClaimAttempts && !(claimed = bind_and_claim(address, 0)); ++attempt) {
      passed_over.push_back(::dup(socket.socket()));
      socket.close();
    }
    for (int fd : passed_over) ::close(fd);
    for (std::uint16_t port : claimed ? std::vector<std::uint16_t>() : local_port_range()) {
      if (!port_claim_holds(port) && (claimed = bind_and_claim(address, port))) break;
      socket.close();
    }
    EXPECT_TRUE(claimed) << "no port of the local range is free of a live claim";
    set_reuse_address(true);
    EXPECT_EQ(socket.listen(backlog), 0);
  }
  // Binds the socket anew to the port (0: the system's choice) and claims it.
  bool bind_and_claim(const char* address, std::uint16_t port) {
    EXPECT_TRUE(socket.create());
    set_reuse_address(false);
    if (!socket.bind(address, port)) return false;
    VeloBase::plat::Ipv4Endpoint local{};
    EXPECT_TRUE(VeloBase::plat::local_endpoint(socket.socket(), local));
    return claim_port(local.port);
  }
  void set_reuse_address(bool on) {
    const int value = on ? 1 : 0;
    EXPECT_EQ(::setsockopt(socket.socket(), SOL_SOCKET, SO_REUSEADDR, &value, sizeof value), 0);
  }
  ~Listener() { renew_port_claim(port()); }  // stray clients may come for it from now on
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return static_cast<std::uint16_t>(socket.local_port()); }
  static constexpr int kClaimAttempts = 64;
  // Accepts with a bounded wait; NO_SOCKET when nobody came (the test fails then).
  VeloBase::Socket accept_one() {
    VeloBase::Socket s = VeloBase::NO_SOCKET;
    EXPECT_TRUE(
        velotest::wait_until([&] { return (s = socket.accept()) != VeloBase::NO_SOCKET; }, "a connection to accept"));
    return s;
  }
};

// A connected pair: `client` (blocking) and `server` (non-blocking).
struct Pair {
  VeloBase::TcpSocket client, server;
  explicit Pair(Listener& listener) {
    EXPECT_TRUE(client.create());
    EXPECT_TRUE(client.connect("127.0.0.1", listener.port()));
    VeloBase::Socket s = listener.accept_one();
    EXPECT_NE(s, VeloBase::NO_SOCKET);
    server.attach(s);
    server.set_nonblocking(true);
  }
};

// A port on 127.0.0.1 where nobody listens: a listener's, closed again.
inline std::uint16_t closed_port() {
  Listener listener;
  return listener.port();
}

}  // namespace velotest
