#pragma once
// Loopback sockets for tests: a listener on 127.0.0.1 with a port the system
// chose (one at which no other live test's clients may knock), connected pairs
// made through it, and a port where nobody listens.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "net/tcpsocket.h"
#include "platform/socket.h"
#include "reactor/thread.h"
#include "support/claimed_listener.h"
#include "support/port_claims.h"
#include "support/wait.h"

namespace velotest {

struct Listener {
  VeloBase::TcpSocket socket;
  // Takes a port that no live test may still send its clients to
  // (support/claimed_listener.h). Another loopback address (127.0.0.2) for a
  // test of two addresses.
  explicit Listener(int backlog = 128, const char* address = "127.0.0.1") {
    const char* failed = listen_claimed(socket, address, 0, backlog);
    EXPECT_TRUE(failed == nullptr) << failed;
  }
  ~Listener() { renew_port_claim(port()); }  // stray clients may come for it from now on
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return static_cast<std::uint16_t>(socket.local_port()); }
  static constexpr int kClaimAttempts = velotest::kClaimAttempts;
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
