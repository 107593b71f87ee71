// The multicast transport over real sockets on the loopback interface: the
// receiver joins on 127.0.0.1 named exactly, senders leave through it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "flow/cachedflow.h"
#include "mc_support.h"

using namespace mctest;

namespace {

constexpr int kTimeoutUs = 6000000;

// A handler joined to `group` on the loopback interface: the test moves the
// clock one tick forward and waits for the join.
struct JoinedHandler {
  UMulticastRecvHandler handler;
  JoinedHandler(ChannelReactor& reactor, Recorder& recorder, const std::string& group, std::uint16_t port,
                const char* source = "")
      : handler(&reactor, &recorder, kTimeoutUs) {
    handler.Init(group.c_str(), port, source, "127.0.0.1", "", 4096);
    handler.Start();
    move_clock_us(1000000);
    EXPECT_TRUE(eventually([&] { return handler.joined(); }));
  }
};

// A recorder that notes, inside the leave's report (on the reactor's thread
// that reports it), whether the handler still counted itself joined.
struct LeaveWitness : Recorder {
  std::atomic<UMulticastRecvHandler*> handler{nullptr};
  std::atomic<int> joined_at_report{-1};  // -1: no report seen
  void OnDisconnected(const int& reason) override {
    if (UMulticastRecvHandler* watched = handler.load()) joined_at_report.store(watched->joined() ? 1 : 0);
    Recorder::OnDisconnected(reason);
  }
};

}  // namespace

using MulticastTransport = MulticastTest;

TEST_F(MulticastTransport, HeartbeatsKeepAliveUnseenAndEveryOtherLengthIsDeliveredWhole) {
  RunningReactor reactor;
  reactor.start();
  Recorder recorder;
  const std::string group = group_text(1);
  const std::uint16_t port = free_udp_port();
  JoinedHandler joined(reactor, recorder, group, port);
  RawSender sender(0);

  // Two-byte datagrams of any content: the first one connects, none is delivered.
  ASSERT_EQ(sender.send(group, port, "~^"), 2);
  ASSERT_TRUE(eventually([&] { return recorder.connected() == 1; }));
  ASSERT_EQ(sender.send(group, port, "ab"), 2);
  ASSERT_TRUE(eventually([&] { return joined.handler.channel().datagrams() == 2; }));
  EXPECT_EQ(recorder.recv_count(), 0);

  const std::string cases[] = {std::string(1, 'x'), "abc", std::string(466, 'm'), std::string(65507, 'z')};
  for (const std::string& bytes : cases) ASSERT_EQ(sender.send(group, port, bytes), static_cast<int>(bytes.size()));
  ASSERT_TRUE(eventually([&] { return recorder.recv_count() == 4; }));
  const auto got = recorder.received();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], cases[i]) << "datagram " << i;
  EXPECT_EQ(recorder.connected(), 1) << "one OnConnected per join";
  EXPECT_EQ(recorder.disconnected(), 0);
}

TEST_F(MulticastTransport, SilenceLeavesReportsOnlyAfterDataAndJoinsAgain) {
  RunningReactor reactor;
  reactor.start();
  LeaveWitness recorder;
  const std::string group = group_text(2);
  const std::uint16_t port = free_udp_port();
  JoinedHandler joined(reactor, recorder, group, port);
  UMulticastRecvHandler& handler = joined.handler;
  recorder.handler = &handler;
  RawSender sender(0);

  // Heartbeats every 3 s keep the group for 12 s.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(sender.send(group, port, "~^"), 2);
    ASSERT_TRUE(eventually([&] { return handler.channel().datagrams() == static_cast<std::uint64_t>(i + 1); }));
    move_clock_us(3000000);
    plat::sleep_us(20000);  // a few ticks of the reactor
  }
  EXPECT_TRUE(handler.joined());
  EXPECT_EQ(recorder.disconnected(), 0);

  // 6 s without a datagram: left with reason -1, reported once.
  move_clock_us(3000001);
  ASSERT_TRUE(eventually([&] { return recorder.disconnected() == 1; }));
  EXPECT_EQ(recorder.last_reason(), -1);
  EXPECT_EQ(recorder.joined_at_report.load(), 0) << "the leave was reported while the handler was still joined";
  EXPECT_FALSE(handler.joined());

  // The next tick joins again; a join that sees nothing ends without a report.
  move_clock_us(1000000);
  ASSERT_TRUE(eventually([&] { return handler.channel().joins() == 2 && handler.joined(); }));
  move_clock_us(6000001);
  ASSERT_TRUE(eventually([&] { return !handler.joined(); }));
  EXPECT_EQ(recorder.disconnected(), 1);

  // Joined again, data connects again.
  move_clock_us(1000000);
  ASSERT_TRUE(eventually([&] { return handler.channel().joins() == 3 && handler.joined(); }));
  ASSERT_EQ(sender.send(group, port, "abc"), 3);
  ASSERT_TRUE(eventually([&] { return recorder.connected() == 2 && recorder.recv_count() == 1; }));
}

TEST_F(MulticastTransport, SenderFilterRefusesOtherPortsAndAddressesWithoutRefreshingLiveness) {
  RunningReactor reactor;
  reactor.start();
  Recorder recorder;
  const std::string group = group_text(3);
  const std::uint16_t port = free_udp_port();
  JoinedHandler joined(reactor, recorder, group, port, "127.0.0.1");
  UMulticastRecvChannel& channel = joined.handler.channel();

  RawSender other_port(0);                    // the source address, another port
  RawSender other_address(port, "127.0.0.2");  // the group's port, another address
  RawSender accepted(port);                    // the source address and the group's port

  ASSERT_EQ(other_port.send(group, port, "abc"), 3);
  ASSERT_EQ(other_address.send(group, port, "abc"), 3);
  ASSERT_TRUE(eventually([&] { return channel.refused() == 2; }));
  EXPECT_EQ(recorder.connected(), 0);
  ASSERT_EQ(accepted.send(group, port, "good"), 4);
  ASSERT_TRUE(eventually([&] { return recorder.recv_count() == 1; }));
  EXPECT_EQ(recorder.received()[0], "good");

  // Refused datagrams are no sign of life.
  move_clock_us(4000000);
  ASSERT_EQ(other_port.send(group, port, "~^"), 2);
  ASSERT_EQ(other_address.send(group, port, "abc"), 3);
  ASSERT_TRUE(eventually([&] { return channel.refused() == 4; }));
  move_clock_us(2000001);
  ASSERT_TRUE(eventually([&] { return recorder.disconnected() == 1; }));
  EXPECT_EQ(recorder.recv_count(), 1);
}

TEST_F(MulticastTransport, GroupsOnOnePortStayApart) {
  RunningReactor reactor;
  reactor.start();
  Recorder first_recorder, second_recorder;
  const std::string first = group_text(4), second = group_text(5), unjoined = group_text(6);
  const std::uint16_t port = free_udp_port();
  JoinedHandler a(reactor, first_recorder, first, port);
  JoinedHandler b(reactor, second_recorder, second, port);
  RawSender sender(0);
  // A third socket of this host joined to another group on the same port.
  testing::internal::CaptureStderr();  // no automatic adapter: reported
  UMulticastSocket bystander(std::vector<MulticastAdapter>{{"127.0.0.1", "255.0.0.0", true}});
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bystander.create());
  ASSERT_TRUE(bystander.join(unjoined.c_str(), static_cast<short>(port), "", "127.0.0.1"));

  for (int i = 0; i < 3; ++i) {
    ASSERT_GT(sender.send(first, port, "first" + std::to_string(i)), 0);
    ASSERT_GT(sender.send(second, port, "second" + std::to_string(i)), 0);
    ASSERT_GT(sender.send(unjoined, port, "other" + std::to_string(i)), 0);
  }
  ASSERT_TRUE(eventually([&] { return first_recorder.recv_count() == 3 && second_recorder.recv_count() == 3; }));
  plat::sleep_us(50000);  // time for a stray datagram to arrive
  for (const std::string& d : first_recorder.received()) EXPECT_EQ(d.rfind("first", 0), 0u) << d;
  for (const std::string& d : second_recorder.received()) EXPECT_EQ(d.rfind("second", 0), 0u) << d;
  EXPECT_EQ(first_recorder.recv_count(), 3);
  EXPECT_EQ(second_recorder.recv_count(), 3);
  char buffer[64];
  int seen = 0;
  while (bystander.recv(buffer, sizeof buffer) > 0) ++seen;
  EXPECT_EQ(seen, 3) << "the bystander hears its own group only";
}

TEST_F(MulticastTransport, StopAndDestructionLeaveWithoutAReport) {
  RunningReactor reactor;
  reactor.start();
  Recorder recorder;
  const std::string group = group_text(7);
  const std::uint16_t port = free_udp_port();
  RawSender sender(0);
  {
    JoinedHandler joined(reactor, recorder, group, port);
    ASSERT_EQ(sender.send(group, port, "abc"), 3);
    ASSERT_TRUE(eventually([&] { return recorder.recv_count() == 1; }));
    joined.handler.Stop();
    EXPECT_FALSE(joined.handler.joined());
    // Stopped: no tick joins again, nothing is received.
    move_clock_us(3000000);
    ASSERT_EQ(sender.send(group, port, "def"), 3);
    plat::sleep_us(50000);  // time for a join or a datagram that must not come
    EXPECT_EQ(joined.handler.channel().joins(), 1u);
    EXPECT_EQ(recorder.recv_count(), 1);

    joined.handler.Start();
    move_clock_us(1000000);
    ASSERT_TRUE(eventually([&] { return joined.handler.joined(); }));
    ASSERT_EQ(sender.send(group, port, "ghi"), 3);
    ASSERT_TRUE(eventually([&] { return recorder.recv_count() == 2; }));
  }  // destroyed with data received
  EXPECT_EQ(recorder.disconnected(), 0);
  EXPECT_EQ(recorder.connected(), 2);
}

TEST_F(MulticastTransport, SendChannelSendsEveryFlowRecordAndHeartbeatsWhenIdle) {
  RunningReactor reactor;
  reactor.start();
  Recorder recorder;
  const std::string group = group_text(8);
  const std::uint16_t port = free_udp_port();
  JoinedHandler joined(reactor, recorder, group, port, "127.0.0.1");

  FlowOptions options;
  options.first_segment_size = 1 << 16;
  options.later_segment_size = 1 << 16;
  CachedFlow flow(options);
  auto append = [&flow](const std::string& bytes) {
    char* room = flow.reserve(static_cast<std::uint16_t>(bytes.size()));
    std::memcpy(room, bytes.data(), bytes.size());
    flow.append(static_cast<std::uint16_t>(bytes.size()));
  };
  append("before start");  // waits in the flow until the channel is bound
  {
    UMulticastSendHandler sender(&reactor, &flow, 1000000);
    sender.Init(group.c_str(), port, "127.0.0.1");
    sender.Start();
    append("one");
    append(std::string(1400, 'r'));
    EXPECT_EQ(sender.Send("direct", 6), 6);
    ASSERT_TRUE(eventually([&] { return recorder.recv_count() == 4; }));
    auto got = recorder.received();
    std::sort(got.begin(), got.end());  // the direct send may pass the flow's
    EXPECT_EQ(got, (std::vector<std::string>{"before start", "direct", "one", std::string(1400, 'r')}));

    // Idle for a heartbeat period: one 2-byte datagram, accepted by the filter.
    const std::uint64_t before = joined.handler.channel().datagrams();
    move_clock_us(1000001);
    ASSERT_TRUE(eventually([&] { return joined.handler.channel().datagrams() == before + 1; }));
    EXPECT_EQ(recorder.recv_count(), 4);

    sender.Stop();
    EXPECT_EQ(sender.Send("late", 4), -2);
  }
  EXPECT_EQ(recorder.recv_count(), 4);
}

TEST(MulticastSendChannel, WithoutAFlowItNeverAsksToWrite) {
  RunningReactor reactor;  // not started
  UMulticastSendChannel channel(&reactor, nullptr, 1000000);
  Socket read = 0, write = 0;
  channel.get_sockets(read, write);
  EXPECT_EQ(read, NO_SOCKET);
  EXPECT_EQ(write, NO_SOCKET);
  EXPECT_EQ(channel.handle_write(), -2);
  EXPECT_EQ(channel.send("x", 1), -2) << "closed";
}

TEST_F(MulticastTransport, ADatagramLongerThanTheBufferIsRefusedNeverCut) {
  testing::internal::CaptureStderr();
  UMulticastSocket socket(std::vector<MulticastAdapter>{{"127.0.0.1", "255.0.0.0", true}});
  testing::internal::GetCapturedStderr();
  const std::string group = group_text(9);
  const std::uint16_t port = free_udp_port();
  ASSERT_TRUE(socket.create());
  ASSERT_TRUE(socket.join(group.c_str(), static_cast<short>(port), "", "127.0.0.1"));
  RawSender sender(0);
  ASSERT_EQ(sender.send(group, port, std::string(100, 'L')), 100);
  ASSERT_EQ(sender.send(group, port, "fits"), 4);
  char buffer[10];
  int first = 0;
  ASSERT_TRUE(eventually([&] {
    first = socket.recv(buffer, sizeof buffer);
    return first != -1 || !BaseSocket::is_would_block(BaseSocket::last_error());
  }));
  EXPECT_EQ(first, -1) << "the long datagram is refused";
  int second = 0;
  ASSERT_TRUE(eventually([&] { return (second = socket.recv(buffer, sizeof buffer)) > 0; }));
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(second)), "fits");
}

TEST_F(MulticastTransport, SimpleSenderSendsAndHeartbeatsWithoutAChannel) {
  RunningReactor reactor;
  reactor.start();
  Recorder recorder;
  const std::string group = group_text(10);
  const std::uint16_t port = free_udp_port();
  JoinedHandler joined(reactor, recorder, group, port, "127.0.0.1");
  // The reactor's own channel and the group's, each registered on the reactor's thread (the
  // join can be seen first).
  const int channels = 2;
  ASSERT_TRUE(eventually([&] { return reactor.channel_count() == channels; }));
  {
    SimpleUMulticastSendHandler sender(&reactor, 1000000);
    UMULTICAST::IMulticastSendHandler& send = sender;
    send.Init(group.c_str(), port, "127.0.0.1");
    send.Start();
    EXPECT_EQ(reactor.channel_count(), channels) << "nothing registered";
    EXPECT_EQ(send.Send("simple", 6), 6);
    ASSERT_TRUE(eventually([&] { return recorder.recv_count() == 1; }));
    const std::uint64_t before = joined.handler.channel().datagrams();
    move_clock_us(1000001);
    ASSERT_TRUE(eventually([&] { return joined.handler.channel().datagrams() == before + 1; }));
    send.Stop();
    EXPECT_EQ(send.Send("late", 4), -2);
  }
  EXPECT_EQ(recorder.recv_count(), 1);
  EXPECT_EQ(recorder.received()[0], "simple");
}
