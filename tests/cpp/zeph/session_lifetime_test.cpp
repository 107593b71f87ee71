// A session deleted on its reactor's thread while an event about its channel
// is still queued there: the reactor serves its queue afterwards without
// touching the freed session, and goes on serving the other channels.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "reactor/channelreactor.h"
#include "reactor/wait_util.h"
#include "support/loopback.h"
#include "zeph/tcpzephsession.h"

namespace {

using namespace VeloBase;
using velotest::must_happen;

struct Connections : ZephClientSession {
  Connections() : ZephClientSession(nullptr, nullptr) {}
  void on_notify(const int&, const int&, void*) override {}
  void on_connected() override { connected.fetch_add(1); }
  void on_disconnected(const int& reason) override {
    last_reason.store(reason);
    disconnected.fetch_add(1);
  }
  void on_connect_failed() override {}
  ZephChannel* get_channel() override { return nullptr; }
  std::atomic<int> connected{0}, disconnected{0}, last_reason{1};
};

// Work queued on the reactor: served in a later pass, in queue order.
struct Queued : Handler {
  std::function<void()> work;
  int handle_event(Event*, void*) override {
    work();
    return 0;
  }
};

struct Started : ChannelReactor {
  Started() : ChannelReactor(nullptr, kDefaultHotPeriodUs) {
    start();
    must_happen([&] { return pass_count() > 0; }, "the reactor's loop runs");
  }
  ~Started() override {
    stop();
    join();
  }
};

TEST(ZephSessionLifetime, ADeleteServedBeforeTheRegistrationItsConnectPostedLeavesTheReactorWhole) {
  velotest::Listener front;
  Started reactor;
  Connections doomed_events;
  auto* doomed = new TcpZephClientSession(&reactor, &doomed_events);
  Queued release;
  release.work = [&] { delete doomed; };
  // As when Release's delete is queued first and the reconnect timer then
  // connects on the reactor's thread: the delete is served before the
  // registration the connect posted.
  reactor.run_sync([&] {
    reactor.post_event(20001, nullptr, nullptr, &release);
    ASSERT_TRUE(doomed->channel()->connect("127.0.0.1", front.port()));
  });
  reactor.run_sync([] {});  // queued behind both: served once they are
  EXPECT_EQ(doomed_events.connected.load(), 0);
  EXPECT_EQ(reactor.channel_count(), 1) << "only the wake-up channel";

  // Another session on the same reactor is registered and its reads served.
  Connections events;
  TcpZephClientSession* alive = nullptr;
  reactor.run_sync([&] {
    alive = new TcpZephClientSession(&reactor, &events);
    alive->connect("127.0.0.1", front.port());
  });
  must_happen([&] { return events.connected.load() == 1; }, "the second session connects");
  EXPECT_EQ(reactor.channel_count(), 2);
  for (int i = 0; i < 2; ++i) {  // the deleted session's connection, then the live one's
    TcpSocket peer;
    peer.attach(front.accept_one());
  }
  must_happen([&] { return events.disconnected.load() == 1; }, "the peer's close is read");
  EXPECT_EQ(events.last_reason.load(), DISCONNECT_PEER_CLOSED);
  reactor.run_sync([&] { delete alive; });
  EXPECT_EQ(reactor.channel_count(), 1);
}

}  // namespace
