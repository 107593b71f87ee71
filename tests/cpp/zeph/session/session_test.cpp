// The session against the test front: subscriptions and published flows,
// heartbeats, reconnection, scrambling and resend requests.

#include <algorithm>
#include <cstring>

#include "client_fixture.h"
#include "reactor/wait_util.h"

namespace zstest {
namespace {

constexpr int kRequestMessage = 0x1002;
constexpr int kRequestField = 0x0107;

std::string control_hex(int flow, uint32_t seq, bool scrambled = false) {
  ZephPackage::Header header{0, static_cast<uint16_t>(flow | (scrambled ? 0x8000 : 0)), seq};
  return hex(&header, sizeof header);
}

std::string request_flow(int conn, int flow, int count) {
  return R"({"cmd":"request_flow","conn":)" + std::to_string(conn) + R"(,"flow":)" + std::to_string(flow) +
         R"(,"count":)" + std::to_string(count) + "}";
}

// Writes `records` packages of flow 2 (a private flow the client already holds).
void fill(ZephFlow& flow, int records) {
  ZephFlowWriter writer(&flow, false);
  for (int i = 0; i < records; ++i) {
    std::memcpy(writer.begin(0x2001)->add_field(0x200, 4), "push", 4);
    writer.end();
  }
}

// A front that answers no subscription, a private flow that already holds three
// packages, an empty public flow, and a client (after the flows it reads:
// destroyed first).
struct FlowsAndClient {
  Front front{{"--mode", "front", "--no-answer-subscriptions"}};
  ZephFlow private_flow{2, {.first_segment_size = 1 << 16, .later_segment_size = 1 << 16, .name = "private"}};
  ZephFlow public_flow{3, {.first_segment_size = 1 << 16, .later_segment_size = 1 << 16, .name = "public"}};
  Client client;
  FlowsAndClient() { fill(private_flow, 3); }
};

TEST(ZephSession, AnnouncesSubscriptionsAndSendsPublishedFlowsOnlyWhenAsked) {
  FlowsAndClient setup;
  auto& [front, private_flow, public_flow, client] = setup;
  client.session->subscribe(&private_flow);
  for (int i = 0; i < 3; ++i) client.write_request(kRequestMessage, kRequestField, "before" + std::to_string(i));

  client.connect(front.port());
  const int conn = front.wait_connection();
  ASSERT_TRUE(client.events.wait(Ev::Connected, 1).size() == 1);
  ASSERT_TRUE(front.wait_packages(conn, 2, "control"));
  auto got = front.packages(conn);
  ASSERT_GE(got.size(), 2u);
  // At once, in subscribing order, with the counts the flows hold.
  EXPECT_EQ(got[0].raw, control_hex(1, 0));
  EXPECT_EQ(got[1].raw, control_hex(2, 3));

  // Nothing of the request flow until the front asks for it (the final count of data
  // packages shows what went out before the request).
  front.ok(request_flow(conn, 1, 1));
  ASSERT_TRUE(front.wait_packages(conn, 2, "data", 1));
  client.write_request(kRequestMessage, kRequestField, "after");
  ASSERT_TRUE(front.wait_packages(conn, 3, "data", 1));
  got = front.packages(conn, "data");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].seq, 2);  // resumes after the count the front gave
  EXPECT_EQ(got[1].seq, 3);
  EXPECT_EQ(got[2].seq, 4);
  EXPECT_EQ(got[2].fields, std::to_string(kRequestField) + ":" + hex("after"));

  // A flow subscribed while connected is announced by the next subscription tick
  // (once a second): from the call to the front's receiving it.
  const double subscribed = now_s();
  client.session->subscribe(&public_flow);
  ASSERT_TRUE(front.wait_packages(conn, 3, "control", -1, 3));
  got = front.packages(conn, "control");
  EXPECT_EQ(got[2].raw, control_hex(3, 0));
  EXPECT_TRUE(velotest::within_promise(got[2].time - subscribed, 1.0, 0));
  // Pushes on a subscribed flow go on from the announced count.
  EXPECT_EQ(front.send(conn, 2, 0x2001, 0x200, hex("push"), R"(,"seq":4)"), 4);
  ASSERT_TRUE(Client::wait_count(private_flow, 4));
  EXPECT_EQ(FrontProcess::get_int(front.ok(R"({"cmd":"errors","conn":)" + std::to_string(conn) + "}"), "count"),
            0);
}

TEST(ZephSession, AWithdrawnSubscriptionIsNotAnnouncedAndItsPackagesEndTheConnection) {
  FlowsAndClient setup;
  auto& [front, private_flow, public_flow, client] = setup;
  client.session->subscribe(&private_flow);
  client.session->subscribe(&public_flow);
  client.session->unsubscribe(&private_flow);

  client.connect(front.port());
  const int conn = front.wait_connection();
  ASSERT_TRUE(front.wait_packages(conn, 2, "control"));
  // Subscribed again, it is announced by the next tick with the count it holds,
  // after the flows announced at the connection.
  client.session->subscribe(&private_flow);
  ASSERT_TRUE(front.wait_packages(conn, 3, "control"));
  auto got = front.packages(conn, "control");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].raw, control_hex(1, 0));
  EXPECT_EQ(got[1].raw, control_hex(3, 0));
  EXPECT_EQ(got[2].raw, control_hex(2, 3));

  // Withdrawn while connected: a package the front still sends on it is not taken.
  client.session->unsubscribe(&private_flow);
  front.send(conn, 2, 0x2001, 0x200, hex("push"), R"(,"seq":4)");
  const auto gone = client.events.wait(Ev::Disconnected, 1);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].reason, DISCONNECT_UNSUBSCRIBED_FLOW);
  EXPECT_EQ(private_flow.count(), 3);
}

// The session's timers on a clock that only the test moves. After each step the test waits
// for three more passes of the reactor: the one under way may have read the old time, the
// next fires every timer due and sends what it appended, the third serves what that posted.
class ZephSessionFakeClock : public velotest::FakeClockTest {
 protected:
  static constexpr std::uint64_t kStepUs = 100000;
  // Advances to `at_us` microseconds after the start (the fake clock starts at one second).
  void advance_to(Client& client, std::uint64_t at_us) {
    while (velotest::fake_now.load() < 1000000 + at_us) {
      const std::uint64_t passes = client.reactor.pass_count();
      const std::uint64_t now = velotest::fake_now.load();
      velotest::fake_now += std::min<std::uint64_t>(kStepUs - now % kStepUs, 1000000 + at_us - now);
      velotest::must_happen([&] { return client.reactor.pass_count() >= passes + 3; }, "three passes");
    }
  }
  // Data packages sent after everything before them: once the front has `marker` data
  // packages, whatever the client sent earlier has arrived too.
  std::vector<FrontPackage> heartbeats_before(Front& front, Client& client, int conn, int marker) {
    client.write_request(kRequestMessage, kRequestField, "marker");
    EXPECT_TRUE(front.wait_packages(conn, marker, "data", 1));
    return front.packages(conn, "heartbeat");
  }
};

TEST_F(ZephSessionFakeClock, HeartbeatsOnlyWhenIdle) {
  Front front;
  Client client;
  client.connect(front.port());  // the heartbeat timer ticks at 1 s, 2 s, ...
  const int conn = front.wait_connection();
  ASSERT_EQ(front.wait_subscription(conn, 1), 0);

  // Busy: a request every 200 ms up to 2.2 s; no tick finds a second without a send.
  for (int i = 0; i < 12; ++i) {
    client.write_request(kRequestMessage, kRequestField, "busy");
    advance_to(client, 200000 * (i + 1));
  }
  EXPECT_TRUE(heartbeats_before(front, client, conn, 13).empty()) << "no heartbeat while busy";
  // Idle from the marker at 2.4 s: the tick at 3 s finds 0.6 s, the one at 4 s 1.6 s.
  advance_to(client, 4000000);
  ASSERT_TRUE(front.wait_packages(conn, 1, "heartbeat"));
  advance_to(client, 4900000);
  const auto one = heartbeats_before(front, client, conn, 14);  // a marker is a send too
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].raw, "0000000000000000");
  // 5 s finds 0.1 s, 6 s 1.1 s; after the marker at 6.05 s, 7 s finds 0.95 s, 8 s 1.95 s
  // and 9 s exactly one second since the heartbeat at 8 s.
  advance_to(client, 6050000);
  EXPECT_EQ(heartbeats_before(front, client, conn, 15).size(), 2u);
  advance_to(client, 9000000);
  EXPECT_EQ(heartbeats_before(front, client, conn, 16).size(), 4u);
  EXPECT_EQ(client.events.count(Ev::Disconnected), 0u);
}

TEST_F(ZephSessionFakeClock, ReconnectsEveryOneAndAHalfSecondsAndStopsWhenAsked) {
  Front front;
  front.ok(R"({"cmd":"refuse"})");
  ZephFlow private_flow(2, {.first_segment_size = 1 << 16, .later_segment_size = 1 << 16, .name = "private"});
  Client client;
  fill(private_flow, 2);
  client.session->subscribe(&private_flow);

  // The first failure (of connect itself) is not reported; the attempts of the reconnect
  // timer, due every 1.5 s from the connect, are.
  client.connect(front.port());
  advance_to(client, 1400000);
  EXPECT_EQ(client.events.count(Ev::ConnectFailed), 0u);
  advance_to(client, 1500000);
  EXPECT_EQ(client.events.count(Ev::ConnectFailed), 1u);
  advance_to(client, 2900000);
  EXPECT_EQ(client.events.count(Ev::ConnectFailed), 1u);
  advance_to(client, 3000000);
  EXPECT_EQ(client.events.count(Ev::ConnectFailed), 2u);

  front.ok(R"({"cmd":"accept"})");
  advance_to(client, 4400000);
  EXPECT_EQ(client.events.count(Ev::Connected), 0u);
  advance_to(client, 4500000);
  ASSERT_EQ(client.events.wait(Ev::Connected, 1).size(), 1u);
  int conn = front.wait_connection();
  ASSERT_EQ(front.wait_subscription(conn, 1), 0);
  client.write_request(kRequestMessage, kRequestField, "first");
  ASSERT_TRUE(front.wait_packages(conn, 1, "data", 1));
  EXPECT_EQ(front.send(conn, 2, 0x2001, 0x200, hex("push"), R"(,"seq":3)"), 3);
  ASSERT_TRUE(Client::wait_count(private_flow, 3));

  // A lost connection is reported with its reason and retried at the timer's next turn (6 s).
  front.ok(R"({"cmd":"close","conn":)" + std::to_string(conn) + "}");
  const auto lost = client.events.wait(Ev::Disconnected, 1);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].reason, DISCONNECT_PEER_CLOSED);
  advance_to(client, 5900000);
  EXPECT_EQ(client.events.count(Ev::Connected), 1u);
  advance_to(client, 6000000);
  ASSERT_EQ(client.events.wait(Ev::Connected, 2).size(), 2u);
  conn = front.wait_connection();
  // Announced again with what the flows hold; the dialogue flow starts over.
  ASSERT_TRUE(front.wait_packages(conn, 2, "control"));
  const auto announced = front.packages(conn, "control");
  EXPECT_EQ(announced[0].raw, control_hex(1, 0));
  EXPECT_EQ(announced[1].raw, control_hex(2, 3));
  client.write_request(kRequestMessage, kRequestField, "second");
  ASSERT_TRUE(front.wait_packages(conn, 1, "data", 1));
  EXPECT_EQ(front.packages(conn, "data")[0].seq, 1);

  // The owner's disconnect: reported with 0, and no timer tries again.
  client.disconnect();
  const auto stopped = client.events.wait(Ev::Disconnected, 2);
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_EQ(stopped[1].reason, 0);
  advance_to(client, 10000000);
  EXPECT_EQ(client.events.count(Ev::Connected), 2u);
  EXPECT_EQ(client.events.count(Ev::ConnectFailed), 2u);
  EXPECT_EQ(client.events.count(Ev::Disconnected), 2u);
  // A disconnect without a connection reports nothing.
  client.disconnect();
  EXPECT_EQ(client.events.count(Ev::Disconnected), 2u);
}

TEST(ZephSession, AConnectionEndedBeforeItsRegistrationIsNeverReportedConnected) {
  Front front;
  Client client;
  // On the reactor thread the registration (an event) is served only after
  // this function: the owner's disconnect overtakes it.
  run_on(client.reactor, [&] {
    client.session->connect("127.0.0.1", front.port());
    client.session->disconnect(0);
  });
  const int first = front.wait_connection();
  front.ok(R"({"cmd":"wait_closed","conn":)" + std::to_string(first) + "}");
  run_on(client.reactor, [] {});  // served after the registration event posted before it
  EXPECT_EQ(client.events.count(Ev::Connected), 0u);
  EXPECT_EQ(client.reactor.channel_count(), 1) << "only the wake-up channel stays registered";

  client.connect(front.port());
  const int second = front.wait_connection();
  ASSERT_EQ(front.wait_subscription(second, 1), 0);
  EXPECT_EQ(client.events.wait(Ev::Connected, 1).size(), 1u);
  EXPECT_EQ(client.reactor.channel_count(), 2);
  client.write_request(kRequestMessage, kRequestField, "registered once");
  ASSERT_TRUE(front.wait_packages(second, 1, "data", 1));
  EXPECT_EQ(client.events.count(Ev::Disconnected), 1u);  // the owner's, with 0
}

TEST(ZephSession, ScramblesOnDemandAndForGoodOnceTheFrontDoes) {
  Front front;
  {
    Client client;
    client.channel()->set_scramble(true);
    client.connect(front.port());
    const int conn = front.wait_connection();
    ASSERT_EQ(front.wait_subscription(conn, 1), 0);
    client.write_request(kRequestMessage, kRequestField, "trader01");
    ASSERT_TRUE(front.wait_packages(conn, 1, "data", 1));
    const auto got = front.packages(conn);
    EXPECT_EQ(got[0].raw, control_hex(1, 0, true));  // the very first package
    const auto data = front.packages(conn, "data");
    EXPECT_TRUE(data[0].scrambled);
    EXPECT_EQ(data[0].msg, kRequestMessage);
    EXPECT_EQ(data[0].fields, std::to_string(kRequestField) + ":" + hex("trader01"));
    // The flow keeps its own copy plain.
    const auto kept = records_of(&client.requests);
    ASSERT_EQ(kept.size(), 1u);
    ZephPackage::Header header;
    std::memcpy(&header, kept[0].data, sizeof header);
    EXPECT_EQ(header.flow_id, 1);
    EXPECT_EQ(std::string(kept[0].data + 24, 8), "trader01");
  }
  {
    Client client;
    client.connect(front.port());
    int conn = front.wait_connection();
    ASSERT_EQ(front.wait_subscription(conn, 1), 0);
    EXPECT_FALSE(front.packages(conn)[0].scrambled);
    EXPECT_EQ(front.send(conn, 1, 0x1003, 0x0108, hex("scrambled answer"), R"(,"scramble":true)"), 1);
    ASSERT_TRUE(Client::wait_count(client.answers, 1));
    const auto answer = records_of(&client.answers);
    ZephPackage::Header header;
    std::memcpy(&header, answer[0].data, sizeof header);
    EXPECT_EQ(header.flow_id, 1);  // unscrambled in place
    EXPECT_EQ(std::string(answer[0].data + 24, 16), "scrambled answer");
    client.write_request(kRequestMessage, kRequestField, "now scrambled");
    ASSERT_TRUE(front.wait_packages(conn, 1, "data", 1));
    auto data = front.packages(conn, "data");
    EXPECT_TRUE(data[0].scrambled);
    EXPECT_EQ(data[0].fields, std::to_string(kRequestField) + ":" + hex("now scrambled"));

    // Also on the next connection, from its first package on.
    front.ok(R"({"cmd":"close","conn":)" + std::to_string(conn) + "}");
    ASSERT_EQ(client.events.wait(Ev::Connected, 2).size(), 2u);
    conn = front.wait_connection();
    ASSERT_EQ(front.wait_subscription(conn, 1), 0);
    EXPECT_EQ(front.packages(conn)[0].raw, control_hex(1, 0, true));
    client.write_request(kRequestMessage, kRequestField, "still scrambled");
    ASSERT_TRUE(front.wait_packages(conn, 1, "data", 1));
    data = front.packages(conn, "data");
    EXPECT_TRUE(data[0].scrambled);
    EXPECT_EQ(data[0].seq, 1);
    EXPECT_EQ(data[0].fields, std::to_string(kRequestField) + ":" + hex("still scrambled"));
  }
}

TEST(ZephSession, ResendRequestsAFlowCanNoLongerServeAreDropped) {
  Front front;
  // Small segments that are reused once the channel has sent them.
  Client client(FlowShape{16384, 16384, true});
  client.connect(front.port());
  const int conn = front.wait_connection();
  ASSERT_EQ(front.wait_subscription(conn, 1), 0);
  int written = 0;
  for (int burst = 0; burst < 8; ++burst) {
    for (int i = 0; i < 100; ++i) {
      client.write_request(kRequestMessage, kRequestField, "request " + std::to_string(written++));
    }
    ASSERT_TRUE(front.wait_packages(conn, written, "data", 1));
  }
  ASSERT_GT(client.requests.head_segment()->first_index.load(), 0) << "the first records were recycled";

  // From the start (gone), and beyond what the flow holds: both dropped.
  front.ok(request_flow(conn, 1, 0));
  front.ok(request_flow(conn, 1, written + 5));
  // From a record the flow still holds: sent again from there.
  front.ok(request_flow(conn, 1, written - 3));
  ASSERT_TRUE(front.wait_packages(conn, written + 3, "data", 1));
  client.write_request(kRequestMessage, kRequestField, "last");
  ASSERT_TRUE(front.wait_packages(conn, written + 4, "data", 1));
  // A marker behind everything: nothing more was sent before it.
  client.write_request(kRequestMessage, kRequestField, "marker");
  ASSERT_TRUE(front.wait_packages(conn, written + 5, "data", 1));
  const auto data = front.packages(conn, "data");
  ASSERT_EQ(data.size(), static_cast<size_t>(written + 5));
  EXPECT_EQ(data[written + 4].fields, std::to_string(kRequestField) + ":" + hex("marker"));
  for (int i = 0; i < written; ++i) ASSERT_EQ(data[i].seq, i + 1);
  EXPECT_EQ(data[written].seq, written - 2);
  EXPECT_EQ(data[written + 2].seq, written);
  EXPECT_EQ(data[written + 3].seq, written + 1);
  EXPECT_EQ(data[written + 3].fields, std::to_string(kRequestField) + ":" + hex("last"));
  EXPECT_EQ(client.events.count(Ev::Disconnected), 0u);
}

}  // namespace
}  // namespace zstest
