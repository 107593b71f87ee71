// Release of the level-2 API object while one of its session threads is inside it: the TCP
// session's thread, after a failed connect to a front where nobody listens, is held in the
// object's connect-failed hook until Release has told that session to end. Release must not
// pull the session from under the hook, must return only once the hook has left, and no feed
// session may start once Release has begun.

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>

#include "level2api/VeloZephLev2MdApiImpl.h"
#include "support/loopback.h"
#include "support/wait.h"

using namespace VELOLEV2API;

namespace lev2release {

using Probe = CVeloZephLev2MdApiImpl::Probe;

// The feed modes whose connect-failed hook runs on the TCP session's thread, and where the hook
// is held: TCP alone, and TCP with the UDP feed, whose session the hook replaces (held once it
// has found the session, or before the feed follows the front).
struct HeldHook {
  char mode;
  CVeloZephLev2MdApiImpl::Probe point;
  const char* name;
};

void PrintTo(const HeldHook& hook, std::ostream* out) { *out << hook.name; }

class Lev2Release : public testing::TestWithParam<HeldHook> {};

TEST_P(Lev2Release, ReleaseWhileTheTcpSessionIsInsideItsConnectFailedHook) {
  auto* api = static_cast<CVeloZephLev2MdApiImpl*>(CVeloZephLev2MdApi::CreateZephLev2MdApi(GetParam().mode, false));
  std::string front = "tcp://127.0.0.1:" + std::to_string(velotest::closed_port());
  api->RegisterFront(front.data());
  std::atomic<MdApiSession*> session{nullptr};
  std::atomic<bool> held{false}, probe_left{false}, releasing{false};
  std::atomic<int> feeds_after_release{0};
  api->set_probe([&](Probe point) {
    if (point == Probe::udp_session_made) {
      if (releasing.load()) feeds_after_release.fetch_add(1);
      return;
    }
    if (point != GetParam().point || held.exchange(true)) return;  // only the first failed connect is held
    // Held until Release has told the session to end: the hook then goes on while Release
    // tears the object down.
    velotest::must_happen(
        [&] {
          MdApiSession* s = session.load();
          return s != nullptr && !s->reactor().running();
        },
        "Release to tell the TCP session to end");
    probe_left.store(true);
  });
  api->Init();
  session.store(api->md_session());  // the first connect comes a second after Init
  ASSERT_TRUE(velotest::wait_until([&] { return held.load(); }, "the first failed connect"));
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    releasing.store(true);
    api->Release();
    released.store(true);
  });
  velotest::must_happen([&] { return released.load(); }, "Release to return");
  releaser.join();
  EXPECT_TRUE(probe_left.load()) << "Release returned before the hook had left";
  EXPECT_EQ(feeds_after_release.load(), 0) << "a UDP feed session was made after Release had begun";
}

INSTANTIATE_TEST_SUITE_P(HookPoints, Lev2Release,
                         testing::Values(HeldHook{'0', Probe::connect_failed, "Tcp"},
                                         HeldHook{'1', Probe::connect_failed, "UdpFeed"},
                                         HeldHook{'1', Probe::feed_follows, "UdpFeedFollowingTheFront"}),
                         [](const testing::TestParamInfo<HeldHook>& info) { return std::string(info.param.name); });

}  // namespace lev2release
