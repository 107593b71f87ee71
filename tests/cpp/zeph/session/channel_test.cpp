// The channel on a local stream socket pair with a tiny send buffer: sends
// back up (would-block, sends that go out in part), and scrambling is
// switched on while they do.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "client_fixture.h"

namespace zstest {
namespace {

// The peer end: reads whole packages while bytes keep coming.
class Peer {
 public:
  explicit Peer(int fd) : m_fd(fd) {}
  ~Peer() { ::close(m_fd); }

  void write_all(const void* data, size_t length) {
    ASSERT_EQ(::write(m_fd, data, length), static_cast<ssize_t>(length));
  }
  // Whether bytes wait to be read within `ms`.
  bool readable(int ms) {
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  // Exactly `length` bytes, or false once none has come for the guard's time.
  bool read_exact(char* out, size_t length) {
    size_t got = 0;
    while (got < length) {
      if (!readable(velotest::hang_guard_ms())) return false;
      const ssize_t n = ::read(m_fd, out + got, length - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int m_fd;
};

std::string request_text(int i) { return std::string(1400 + i * 37 % 300, char('A' + i % 26)); }

TEST(ZephChannel, BackedUpSendsStayWholeAndInOrderWhenScramblingStarts) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int small = 1;  // the system's smallest
  ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  Peer peer(pair[1]);

  ZephFlow requests(1, {.first_segment_size = 1 << 20, .later_segment_size = 1 << 20, .name = "requests"});
  ChannelReactor reactor(nullptr, 150);
  reactor.start();
  velotest::must_happen([&] { return reactor.pass_count() != 0; }, "the reactor's loop");
  Recorder events;
  auto* channel = new TcpZephClientChannel(&reactor, &events);
  channel->publish(&requests, nullptr, nullptr);
  run_on(reactor, [&] {
    channel->get_socket_object()->attach(pair[0]);
    channel->get_socket_object()->set_nonblocking(true);
    reactor.register_channel(channel);
  });
  ASSERT_EQ(events.wait(Ev::Connected, 1).size(), 1u);

  const int before = 40, after = 5;
  auto write_request = [&](int i) {
    ZephFlowWriter writer(&requests, false);
    const std::string text = request_text(i);
    std::memcpy(writer.begin(0x1002)->add_field(0x0107, static_cast<uint16_t>(text.size())), text.data(),
                text.size());
    writer.end();
  };
  for (int i = 0; i < before; ++i) write_request(i);
  const ZephPackage::Header ask{0, 1, 0};  // send flow 1 from its first package
  peer.write_all(&ask, sizeof ask);
  // The channel has begun sending plain packages (and fills its small send buffer).
  ASSERT_TRUE(peer.readable(velotest::hang_guard_ms())) << "nothing sent before scrambling starts";
  ZephPackage::Header scrambled_heartbeat{0, 0, 0};
  scramble_package(&scrambled_heartbeat);
  peer.write_all(&scrambled_heartbeat, sizeof scrambled_heartbeat);
  // The scramble flag belongs to the reactor thread: read it there.
  auto scrambling = [&] {
    bool on = false;
    run_on(reactor, [&] { on = channel->scrambling(); });
    return on;
  };
  ASSERT_TRUE(velotest::wait_until(scrambling, "the channel to take up scrambling", velotest::hang_guard_ms(), 2));
  for (int i = before; i < before + after; ++i) write_request(i);

  // Every package arrives whole and in order, the later ones scrambled.
  int plain = 0, scrambled = 0;
  for (int i = 0; i < before + after;) {
    char package[8 + 4096];
    ASSERT_TRUE(peer.read_exact(package, 8)) << "package " << i;
    ZephPackage::Header header;
    std::memcpy(&header, package, sizeof header);
    ASSERT_LE(header.body_length, 4096) << "package " << i << ": not a header";
    ASSERT_TRUE(peer.read_exact(package + 8, header.body_length)) << "package " << i;
    if (header.body_length == 0) continue;  // a heartbeat
    (unscramble_package(reinterpret_cast<ZephPackage::Header*>(package)) ? scrambled : plain) += 1;
    std::memcpy(&header, package, sizeof header);
    ASSERT_EQ(header.flow_id, 1) << "package " << i;
    ASSERT_EQ(header.sequence_no, static_cast<uint32_t>(i + 1));
    const std::string text = request_text(i);
    ASSERT_EQ(header.body_length, 16 + text.size());
    ASSERT_EQ(std::string(package + 24, text.size()), text) << "package " << i;
    ++i;
  }
  EXPECT_GT(plain, 0);
  EXPECT_GE(scrambled, after);
  EXPECT_EQ(events.count(Ev::Disconnected), 0u);

  run_on(reactor, [&] { delete channel; });
  reactor.stop();
  reactor.join();
}

}  // namespace
}  // namespace zstest
