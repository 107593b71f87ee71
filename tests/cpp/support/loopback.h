#pragma once
// Loopback sockets for tests: a listener on 127.0.0.1 with a port the system
// chose, connected pairs made through it, and a port where nobody listens.

#include <gtest/gtest.h>

#include <cstdint>

#include "net/tcpsocket.h"
#include "reactor/thread.h"
#include "support/wait.h"

namespace velotest {

struct Listener {
  VeloBase::TcpSocket socket;
  explicit Listener(int backlog = 128) {
    EXPECT_TRUE(socket.create());
    EXPECT_TRUE(socket.bind("127.0.0.1", 0));
    EXPECT_EQ(socket.listen(backlog), 0);
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(socket.local_port()); }
  // Accepts with a bounded wait; NO_SOCKET when nobody came.
  VeloBase::Socket accept_one() {
    VeloBase::Socket s = VeloBase::NO_SOCKET;
    velotest::wait_until([&] { return (s = socket.accept()) != VeloBase::NO_SOCKET; }, "a connection to accept");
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
