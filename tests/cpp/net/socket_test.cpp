#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/tcpsocket.h"
#include "platform/socket.h"
#include "reactor/thread.h"
#include "support/loopback.h"

using namespace VeloBase;

namespace {

using velotest::Listener;

using velotest::closed_port;

TEST(TcpSocket, ConnectToClosedPortFailsAndLeavesNoSocket) {
  TcpSocket s;
  ASSERT_TRUE(s.create());
  EXPECT_FALSE(s.connect("127.0.0.1", closed_port()));
  EXPECT_EQ(s.socket(), NO_SOCKET);
  EXPECT_FALSE(s.is_open());
  s.close();  // closing again does nothing
}

TEST(TcpSocket, AConnectionThatMeetsItselfFailsAndLeavesNoSocket) {
  // Bound to a free port first, a socket that connects to that same port
  // opens a connection with itself (as a connect may, to a port nobody
  // listens on, when the system gives it that port as its own end).
  const std::uint16_t port = closed_port();
  TcpSocket s;
  ASSERT_TRUE(s.create());
  ASSERT_TRUE(s.bind("127.0.0.1", port));
  EXPECT_FALSE(s.connect("127.0.0.1", port));
  EXPECT_EQ(s.socket(), NO_SOCKET);
}

TEST(TcpSocket, ASocketConnectsToAnotherLoopbackAddressOnItsOwnPort) {
  // Two ends of the same port on two addresses are two ends, no connection
  // with itself: a socket bound to 127.0.0.1:P reaches a listener at
  // 127.0.0.2:P. (P is the listener's; one of the rare ports some other
  // socket holds on 127.0.0.1 is passed over for another listener's.)
  for (int attempt = 0; attempt < Listener::kClaimAttempts; ++attempt) {
    Listener l(128, "127.0.0.2");
    TcpSocket client;
    ASSERT_TRUE(client.create());
    if (!client.bind("127.0.0.1", l.port())) continue;
    ASSERT_TRUE(client.connect("127.0.0.2", l.port()));
    EXPECT_STREQ(client.local_address(), "127.0.0.1");
    EXPECT_STREQ(client.peer_address(), "127.0.0.2");
    EXPECT_EQ(client.local_port(), client.peer_port());
    TcpSocket server;
    server.attach(l.accept_one());
    EXPECT_STREQ(server.peer_address(), "127.0.0.1");
    EXPECT_EQ(server.peer_port(), l.port());
    return;
  }
  FAIL() << "no port of 127.0.0.2 that 127.0.0.1 had free as well";
}

TEST(TcpSocket, ConnectThatGetsNoAnswerGivesUpAfterItsWait) {
  // A listener whose accept queue is full drops further connection requests:
  // such a connect waits its half second, then fails and closes the socket.
  Listener l(0);
  TcpSocket sockets[4];
  for (TcpSocket& s : sockets) {
    ASSERT_TRUE(s.create());
    const std::uint64_t begin = current_micros();
    if (s.connect("127.0.0.1", l.port())) continue;
    const std::uint64_t took = current_micros() - begin;
    EXPECT_EQ(s.socket(), NO_SOCKET);
    // Bounded by its own wait, not the system's minutes-long retry.
    EXPECT_TRUE(velotest::within_promise(took / 1e6, TcpSocket::kConnectWaitMs / 1e3, 0));
    return;
  }
  GTEST_SKIP() << "the accept queue never filled";
}

TEST(TcpSocket, ConnectFillsAddressesAndAcceptPairsUp) {
  Listener l;
  EXPECT_STREQ(l.socket.local_address(), "127.0.0.1");
  EXPECT_NE(l.socket.local_port(), 0);
  EXPECT_EQ(l.socket.accept(), NO_SOCKET);  // nothing pending: returns at once

  TcpSocket client;
  ASSERT_TRUE(client.create());
  ASSERT_TRUE(client.connect("127.0.0.1", l.port()));
  EXPECT_STREQ(client.local_address(), "127.0.0.1");
  EXPECT_NE(client.local_port(), 0);
  EXPECT_STREQ(client.peer_address(), "127.0.0.1");
  EXPECT_EQ(client.peer_port(), l.socket.local_port());

  TcpSocket server;
  server.attach(l.accept_one());
  ASSERT_TRUE(server.is_open());
  EXPECT_EQ(server.peer_port(), client.local_port());
  EXPECT_EQ(server.local_port(), client.peer_port());

  // Blocking again after the connect: a send and a blocking receive.
  EXPECT_EQ(client.send("hello", 5), 5);
  char buffer[16] = {};
  EXPECT_EQ(server.recv(buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "hello");

  // Non-blocking: an empty socket reports would-block.
  ASSERT_TRUE(server.set_nonblocking(true));
  EXPECT_LT(server.recv(buffer, sizeof buffer), 0);
  EXPECT_TRUE(BaseSocket::is_would_block(BaseSocket::last_error()));
  EXPECT_EQ(server.wait_readable(0, 0), 0);

  // The peer closes: readable, and recv gives 0.
  client.close();
  EXPECT_EQ(server.wait_readable(1, 0), 1);
  EXPECT_EQ(server.recv(buffer, sizeof buffer), 0);
  // Sending to a closed peer fails instead of raising a signal.
  EXPECT_TRUE(velotest::wait_until([&] { return server.send("x", 1) < 0; }, "a send to the closed peer to fail"));
}

TEST(TcpSocket, ListenFillsLocalAddressButThereIsNoPeer) {
  TcpSocket s;
  ASSERT_TRUE(s.create());
  ASSERT_TRUE(s.bind("127.0.0.1", 0));
  EXPECT_EQ(s.listen(5), 0);  // the listen result itself, not the peer lookup
  EXPECT_STREQ(s.local_address(), "127.0.0.1");
  EXPECT_NE(s.local_port(), 0);
  EXPECT_FALSE(s.read_addresses());  // a listener has no peer
  EXPECT_STREQ(s.peer_address(), "");
  EXPECT_EQ(s.peer_port(), 0);

  TcpSocket unbound_twice;
  ASSERT_TRUE(unbound_twice.create());
  ASSERT_TRUE(unbound_twice.bind("127.0.0.1", static_cast<std::uint16_t>(s.local_port())) == false);
}

TEST(TcpSocket, BadAddressTextFailsAndClosed) {
  TcpSocket s;
  ASSERT_TRUE(s.create());
  EXPECT_FALSE(s.connect("not-an-address", 80));
  EXPECT_EQ(s.socket(), NO_SOCKET);
  EXPECT_FALSE(s.connect("127.0.0.1", 80));  // no socket: nothing to connect
  EXPECT_EQ(s.accept(), NO_SOCKET);
}

TEST(TcpSocket, DescriptorZeroIsARealSocket) {
  // With standard input closed, the next socket gets descriptor 0; it must
  // work like any other, and "no socket" stays -1.
  plat::close_socket(0);
  Listener l;
  EXPECT_EQ(l.socket.socket(), 0);
  EXPECT_TRUE(l.socket.is_open());
  TcpSocket client;
  ASSERT_TRUE(client.create());
  ASSERT_TRUE(client.connect("127.0.0.1", l.port()));
  Socket accepted = l.accept_one();
  EXPECT_NE(accepted, NO_SOCKET);
  plat::close_socket(accepted);
}

TEST(Platform, DottedAddresses) {
  EXPECT_EQ(plat::parse_ipv4("127.0.0.1"), 0x7f000001u);
  EXPECT_EQ(plat::parse_ipv4("10.1.2.3"), 0x0a010203u);
  EXPECT_EQ(plat::parse_ipv4("host"), plat::kNoneAddress);
  EXPECT_EQ(plat::parse_ipv4(nullptr), plat::kNoneAddress);
  char text[32];
  plat::format_ipv4(0xc0a80a01u, text, sizeof text);
  EXPECT_STREQ(text, "192.168.10.1");
}

}  // namespace
