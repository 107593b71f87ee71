#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/tcpsocket.h"
#include "platform/clock.h"
#include "reactor/channelreactor.h"
#include "wait_util.h"
#include "support/loopback.h"

using namespace VeloBase;
using velotest::must_happen;
using velotest::hang_guard_ms;

namespace {

constexpr int kHotPeriod = 150;

// `client` writes, `server` belongs to a channel.
using velotest::Pair;
using ListenerSocket = velotest::Listener;

// Shared log of what channels were asked to do.
struct Log {
  Mutex lock;
  std::vector<std::string> lines;
  void add(const std::string& s) {
    MutexGuard g(lock);
    lines.push_back(s);
  }
  std::vector<std::string> take() {
    MutexGuard g(lock);
    auto out = std::move(lines);
    lines.clear();
    return out;
  }
};

class TestChannel : public Channel {
 public:
  TestChannel(std::string n, Log* l, Socket s) : name(std::move(n)), log(l), socket(s) {}
  std::string name;
  Log* log;
  std::atomic<Socket> socket;
  std::atomic<bool> want_write{false};
  bool drain = true;
  // Bumped last, after the log line: a test that waits for a count reads the log after.
  std::atomic<int> reads{0}, writes{0};
  std::function<int(TestChannel*)> on_read;  // replaces the result of handle_read

  int handle_read() override {
    if (log) log->add(name + ":R");
    if (drain) {
      char buffer[256];
      plat::recv_socket(socket, buffer, sizeof buffer);
    }
    const int result = on_read ? on_read(this) : 0;
    ++reads;
    return result;
  }
  int handle_write() override {
    if (log) log->add(name + ":W");
    want_write = false;
    ++writes;
    return 0;
  }
  Socket get_socket() override { return socket; }
  void get_sockets(Socket& read, Socket& write) override {
    read = socket;
    write = want_write ? socket.load() : NO_SOCKET;
  }
};

struct RunningChannelReactor : ChannelReactor {
  RunningChannelReactor() : ChannelReactor(nullptr, kHotPeriod) {}
  ~RunningChannelReactor() override {
    stop();
    join();
  }
};

// Makes every channel readable and wanting to write while the reactor is held
// inside an event, then lets it go: one pass serves them all.
void ready_in_one_pass(Reactor& r, Log& log, std::initializer_list<Pair*> pairs,
                       std::initializer_list<TestChannel*> channels) {
  struct Gate : Handler {
    Semaphore entered{0}, release{0}, left{0};
    int handle_event(Event*, void*) override {
      entered.post();
      if (!release.wait_for(hang_guard_ms() * 1000ull)) ADD_FAILURE() << "gate never released";
      left.post();
      return 0;
    }
  } gate;
  r.post_event(10500, nullptr, nullptr, &gate);
  ASSERT_TRUE(gate.entered.wait_for(hang_guard_ms() * 1000ull));
  for (Pair* p : pairs) p->client.send("x", 1);
  for (TestChannel* ch : channels) ch->want_write = true;
  log.take();
  for (Pair* p : pairs)  // the byte has reached the server end
    EXPECT_EQ(p->server.wait_readable(hang_guard_ms() / 1000, 0), 1) << "a byte that never reached its server end";
  gate.release.post();
  gate.left.wait();
}

void wait_registered(ChannelReactor& r, int count) {
  must_happen([&] { return r.channel_count() == count; }, "channels registered");
}

// ---- order of service ----

TEST(ChannelReactor, RegistrationOrderAndReadsBeforeWrites) {
  ListenerSocket listener;
  Pair a(listener), b(listener), c(listener);
  Log log;
  TestChannel ca("A", &log, a.server.socket()), cb("B", &log, b.server.socket()), cc("C", &log, c.server.socket());
  RunningChannelReactor r;
  r.start();
  r.register_channel(&ca);
  r.register_channel(&cb);
  r.register_channel(&cc);
  r.post_event(EVENT_SUSPEND_CHANNEL, &cb);  // suspended: to the tail, still served
  wait_registered(r, 4);                     // three and the wake-up channel
  must_happen([&] { return cb.suspended(); }, "suspension");

  ready_in_one_pass(r, log, {&a, &b, &c}, {&ca, &cb, &cc});
  must_happen([&] { return ca.writes + cb.writes + cc.writes == 3; }, "one pass of service");
  EXPECT_EQ(log.take(), (std::vector<std::string>{"C:R", "C:W", "A:R", "A:W", "B:R", "B:W"}));
  r.unregister_channel(&ca);
  r.unregister_channel(&cb);
  r.unregister_channel(&cc);
  EXPECT_EQ(r.channel_count(), 1);
}

TEST(ChannelReactor, ChannelThatUnregistersItselfWhileReadingDoesNotBreakTheWalk) {
  ListenerSocket listener;
  Pair x(listener), y(listener), z(listener);
  Log log;
  TestChannel cx("X", &log, x.server.socket()), cy("Y", &log, y.server.socket()), cz("Z", &log, z.server.socket());
  RunningChannelReactor r;
  // X closes itself (negative result); Y unregisters itself but says nothing.
  cx.on_read = [&](TestChannel* self) {
    r.unregister_channel(self);  // on the reactor thread: at once
    return -1;
  };
  cy.on_read = [&](TestChannel* self) {
    r.unregister_channel(self);
    return 0;
  };
  r.register_channel(&cz);
  r.register_channel(&cy);
  r.register_channel(&cx);  // order: X, Y, Z
  r.start();
  wait_registered(r, 4);
  ready_in_one_pass(r, log, {&x, &y, &z}, {&cx, &cy, &cz});
  must_happen([&] { return cz.writes.load() == 1; }, "Z served");
  EXPECT_EQ(log.take(), (std::vector<std::string>{"X:R", "Y:R", "Z:R", "Z:W"}));
  EXPECT_EQ(r.channel_count(), 2);
  r.unregister_channel(&cz);
}

TEST(ChannelReactor, ResumeAndSuspendNeedASocket) {
  ListenerSocket listener;
  Pair p(listener);
  TestChannel ch("S", nullptr, p.server.socket());
  RunningChannelReactor r;
  r.start();
  r.register_channel(&ch);
  wait_registered(r, 2);
  ch.socket = NO_SOCKET;
  r.post_event(EVENT_SUSPEND_CHANNEL, &ch);
  r.post_event_sync(0, nullptr);  // flush
  EXPECT_FALSE(ch.suspended());
  ch.socket = p.server.socket();
  r.post_event(EVENT_SUSPEND_CHANNEL, &ch);
  r.post_event_sync(0, nullptr);
  EXPECT_TRUE(ch.suspended());
  ch.socket = NO_SOCKET;
  r.post_event(EVENT_RESUME_CHANNEL, &ch);
  r.post_event_sync(0, nullptr);
  EXPECT_TRUE(ch.suspended());
  ch.socket = p.server.socket();
  r.post_event(EVENT_RESUME_CHANNEL, &ch);
  r.post_event_sync(0, nullptr);
  EXPECT_FALSE(ch.suspended());
  r.unregister_channel(&ch);
}

// ---- at most 64 sockets per set ----

TEST(ChannelReactor, SixtyFifthReadSocketWaitsAndSharedSocketsCountOnce) {
  constexpr int kChannels = 65;
  ListenerSocket listener;
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::unique_ptr<TestChannel>> channels;
  RunningChannelReactor r;
  for (int i = 0; i < kChannels; ++i) {
    pairs.push_back(std::make_unique<Pair>(listener));
    pairs.back()->client.send("x", 1);  // stays readable: never drained
    channels.push_back(std::make_unique<TestChannel>("c" + std::to_string(i), nullptr, pairs.back()->server.socket()));
    channels.back()->drain = false;
    r.register_channel(channels.back().get());  // the first registered ends at the tail
  }
  r.start();
  wait_registered(r, kChannels + 1);
  must_happen([&] { return channels[1]->reads.load() >= 20; }, "passes");
  EXPECT_EQ(channels[0]->reads.load(), 0);  // the 65th socket of the walk
  for (int i = 1; i < kChannels; ++i) EXPECT_GT(channels[i]->reads.load(), 0) << i;

  // Drop the head channel and add one that shares channel 1's socket: still
  // 64 distinct sockets, so channel 0 comes in.
  r.unregister_channel(channels[kChannels - 1].get());
  TestChannel twin("twin", nullptr, pairs[1]->server.socket());
  twin.drain = false;
  r.register_channel(&twin);
  must_happen([&] { return channels[0]->reads.load() > 0 && twin.reads.load() > 0; }, "64 distinct sockets");
  r.unregister_channel(&twin);
  for (auto& c : channels) r.unregister_channel(c.get());
}

// ---- wake-up ----

using velotest::fake_now;
using ChannelReactorFakeClock = velotest::FakeClockTest;

TEST(WakeGate, SignalsOnlyAWaitingReactorOncePerWait) {
  WakeGate gate;
  struct Step {
    char what;     // 'r' request from another thread, 'e' enter the wait, 'l' leave it
    bool result;   // request: must signal; enter: may wait
  };
  const Step steps[] = {
      {'r', false},  // running: nothing to signal
      {'e', false},  // ... but the work is not lost: one more pass instead of a wait
      {'e', true},   // nothing pending: waits
      {'r', true},   // the one signal of this wait
      {'r', false},
      {'l', false},
      {'r', false},  // running again
      {'e', false},
      {'e', true},
      {'l', false},
      {'e', true},   // a wait ended by its time-out leaves nothing pending
      {'l', false},
  };
  int i = 0;
  for (const Step& s : steps) {
    ++i;
    switch (s.what) {
      case 'r': EXPECT_EQ(gate.request(), s.result) << "step " << i; break;
      case 'e': EXPECT_EQ(gate.enter_wait(), s.result) << "step " << i; break;
      default: gate.leave_wait();
    }
  }
}

TEST_F(ChannelReactorFakeClock, RequestsToARunningReactorWriteNoSignal) {
  RunningChannelReactor r;
  r.start();
  // Once the loop runs, the event is served by the reactor (not on this thread): activity,
  // and hot from then on, since the fake clock stands still.
  must_happen([&] { return r.pass_count() > 0; }, "loop running");
  r.post_event_sync(0, nullptr);
  // The pass that served the event may still end in a wait; the ones after it are hot.
  std::uint64_t passes = r.pass_count();
  must_happen([&] { return r.pass_count() > passes + 2; }, "hot passes");
  const std::uint64_t before = r.inform_channel().signals_written();
  passes = r.pass_count();
  for (int i = 0; i < 1000; ++i) r.notify(true);
  must_happen([&] { return r.pass_count() > passes + 10; }, "hot passes");
  EXPECT_EQ(r.inform_channel().signals_written(), before);
}

TEST_F(ChannelReactorFakeClock, WakeFromTheReactorThreadRestartsTheHotPeriodOnly) {
  RunningChannelReactor r;
  struct Waker : Handler {
    ChannelReactor* r = nullptr;
    std::atomic<bool> done{false};
    int handle_event(Event*, void*) override {
      r->notify(true);
      done = true;
      return 0;
    }
  } waker;
  waker.r = &r;
  r.start();
  fake_now = 2000000;
  r.post_event(10600, nullptr, nullptr, &waker);
  r.notify(true);
  must_happen([&] { return waker.done.load(); }, "event served");
  // At most the one signal that ended the idle wait for the event; the
  // handler's own request on the reactor's thread writes none.
  EXPECT_LE(r.inform_channel().signals_written(), 1u);
  EXPECT_EQ(r.hot_deadline(), 2000000u + kHotPeriod);
}

TEST_F(ChannelReactorFakeClock, BusyReactorStaysHotForItsPeriod) {
  RunningChannelReactor r;
  r.start();
  must_happen([&] { return r.pass_count() > 3; }, "passes");
  EXPECT_EQ(r.idle_wait_count(), r.pass_count());  // nothing to do: every wait may sleep
  r.post_event_sync(0, nullptr);  // activity at 1,000,000: hot until 1,000,150
  std::uint64_t sleeping = r.idle_wait_count();
  std::uint64_t passes = r.pass_count();
  must_happen([&] { return r.pass_count() > passes + 50; }, "hot passes");
  EXPECT_LE(r.idle_wait_count(), sleeping + 1);  // at most the pass that served the event
  sleeping = r.idle_wait_count();
  fake_now = 1000000 + kHotPeriod;  // the last hot microsecond
  passes = r.pass_count();
  must_happen([&] { return r.pass_count() > passes + 50; }, "still hot");
  EXPECT_EQ(r.idle_wait_count(), sleeping);
  fake_now = 1000000 + kHotPeriod + 1;
  must_happen([&] { return r.idle_wait_count() > sleeping + 3; }, "cools down");
}

TEST(ChannelReactor, WakeFromAnotherThreadReachesAnIdleReactor) {
  RunningChannelReactor r;
  struct Counter : Handler {
    std::atomic<int> n{0};
    int handle_event(Event*, void*) override {
      ++n;
      return 0;
    }
  } counter;
  r.start();
  // Each post goes to a reactor seen inside its idle wait; the wait also ends by itself, so
  // the reactor may have left it by the time the post comes: at least five posts, and more
  // until one of them had to signal the wait.
  int posted = 0;
  must_happen([&] {
    must_happen([&] { return r.wake_gate().waiting(); }, "the reactor waiting");
    r.post_event(10601, nullptr, nullptr, &counter);
    r.notify(true);
    ++posted;
    must_happen([&] { return counter.n.load() == posted; }, "woken");
    return posted >= 5 && r.inform_channel().signals_written() >= 1;
  }, "a post that signalled the waiting reactor");
  must_happen([&] { return r.inform_channel().drains() >= 1; }, "signal cleared");
}

TEST(ChannelReactor, IdleReactorWaitsInsteadOfSpinning) {
  RunningChannelReactor r;
  r.start();
  must_happen([&] { return r.pass_count() > 5; }, "the loop's passes");
  const std::uint64_t before = r.pass_count();
  const double begin = velotest::monotonic_s();
  Thread::sleep(100);  // the window in which the passes are counted (longer on a loaded machine)
  const double window_ms = (velotest::monotonic_s() - begin) * 1e3;
  const std::uint64_t passes = r.pass_count() - before;
  // About one wait per millisecond of the window; spinning would be thousands.
  EXPECT_LT(static_cast<double>(passes), 10 * window_ms) << "in " << window_ms << " ms";
  EXPECT_EQ(r.idle_wait_count(), r.pass_count());
}

// A handler whose poll serves at most 100 of its queued items, each slower than the hot period
// lets a pass last: between two polls with items still queued the socket wait never sleeps. The
// reactor's own count of sleeping waits is the measure, so this holds on a loaded machine.
TEST(ChannelReactor, BurstSlowerThanTheHotPeriodIsServedWithoutSleeping) {
  // At most 100 items a poll, 5 µs each: 500 µs a pass, past the 150 µs period.
  constexpr int kPerPoll = 100;
  struct Burst : Handler {
    ChannelReactor* reactor = nullptr;
    std::atomic<int> queued{0};
    std::atomic<int> served{0};
    std::atomic<int> sleeps_with_work{0};
    std::atomic<int> polls_with_work{0};
    bool left_work = false;
    std::uint64_t waits_after_last = 0;
    bool poll() override {
      // A wait that could sleep came between the last poll, which left items queued, and this one.
      if (left_work && reactor->idle_wait_count() != waits_after_last) ++sleeps_with_work;
      int taken = 0;
      for (; taken < 100 && queued.load() > 0; ++taken) {
        const std::uint64_t until = current_micros() + 5;
        while (current_micros() < until) {
        }
        --queued;
        ++served;
      }
      left_work = queued.load() > 0;
      waits_after_last = reactor->idle_wait_count();
      if (taken > 0) ++polls_with_work;
      return taken > 0;
    }
  } burst;
  RunningChannelReactor r;
  burst.reactor = &r;
  r.add_handler(&burst);
  r.start();
  must_happen([&] { return r.handler_count() == 1 && r.idle_wait_count() > 3; }, "an idle reactor");
  constexpr int kItems = 3000;
  r.run_sync([&] { burst.queued = kItems; });  // the whole burst at once, as a flow's backlog
  must_happen([&] { return burst.served.load() == kItems; }, "the burst served");
  r.remove_handler(&burst);
  EXPECT_GE(burst.polls_with_work.load(), kItems / kPerPoll);
  EXPECT_EQ(burst.sleeps_with_work.load(), 0);
}

TEST(ChannelInformer, ResumesItsSuspendedChannelAndWakesTheReactor) {
  ListenerSocket listener;
  Pair p(listener);
  TestChannel ch("I", nullptr, p.server.socket());
  RunningChannelReactor r;
  ChannelInformer informer(&r, &ch);
  r.register_channel(&ch);
  r.post_event(EVENT_SUSPEND_CHANNEL, &ch);
  r.start();
  must_happen([&] { return ch.suspended(); }, "suspended");
  Thread::sleep(3);  // past the hot period: the reactor waits idle (its own timing is under test)
  informer.notify(true);  // another thread: posts the resume
  must_happen([&] { return !ch.suspended(); }, "resumed");
  // On the reactor thread the resume is immediate.
  struct Suspender : Handler {
    ChannelReactor* r;
    Channel* ch;
    ChannelInformer* informer;
    std::atomic<int> state{0};
    int handle_event(Event*, void*) override {
      Event e;
      e.type = EVENT_SUSPEND_CHANNEL;
      r->handle_event(&e, ch);
      informer->notify(true);
      state = ch->suspended() ? 1 : 2;
      return 0;
    }
  } s;
  s.r = &r;
  s.ch = &ch;
  s.informer = &informer;
  r.post_event(10602, nullptr, nullptr, &s);
  r.notify(true);
  must_happen([&] { return s.state.load() != 0; }, "inline resume");
  EXPECT_EQ(s.state.load(), 2);
  r.unregister_channel(&ch);
}


// ---- objects deleted while events about them are queued ----

// On the reactor's thread an event naming an object is posted, the object is
// then removed and deleted, and only afterwards is the queue served: the
// event is dropped, nothing reads the freed object (the AddressSanitizer
// build catches a read), and the reactor goes on serving.
TEST(ChannelReactor, EventsQueuedForAnObjectThatIsDeletedAreNeverServed) {
  struct Target : Handler {
    std::atomic<int>* served;
    int handle_event(Event*, void*) override {
      served->fetch_add(1);
      return 0;
    }
  };
  struct Case {
    const char* what;
    bool channel;     // else a handler
    bool registered;  // registered (added) before the event is posted
    int type;         // 0: an event of the handler's own, with the handler as target
  };
  const Case cases[] = {
      {"channel registration", true, false, EVENT_REGISTER_CHANNEL},
      {"channel resume", true, true, EVENT_RESUME_CHANNEL},
      {"channel suspension", true, true, EVENT_SUSPEND_CHANNEL},
      {"handler addition", false, false, EVENT_ADD_HANDLER},
      {"handler resume", false, true, EVENT_RESUME_HANDLER},
      {"handler suspension", false, true, EVENT_SUSPEND_HANDLER},
      {"handler's own event", false, true, 0},
  };
  ListenerSocket listener;
  Pair live_pair(listener), doomed_pair(listener);
  RunningChannelReactor r;
  r.start();
  must_happen([&] { return r.pass_count() > 0; }, "the reactor's loop runs");
  std::atomic<int> served{0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* channel = new TestChannel("doomed", nullptr, doomed_pair.server.socket());
    channel->set_reactor(&r);  // as every channel of the library: its reactor from the start
    auto* handler = new Target;
    handler->served = &served;
    if (c.registered) {
      if (c.channel)
        r.register_channel(channel);
      else
        r.add_handler(handler);
      r.run_sync([] {});
    }
    r.run_sync([&] {
      if (c.channel) {
        r.post_event(c.type, channel);
        delete channel;
      } else {
        if (c.type == 0)
          r.post_event(20002, nullptr, nullptr, handler);
        else
          r.post_event(c.type, handler);
        r.remove_handler(handler);
        delete handler;
      }
    });
    r.run_sync([] {});  // served after the event posted above
    if (!c.channel) delete channel;
    if (c.channel) delete handler;
    EXPECT_EQ(r.channel_count(), 1);
    EXPECT_EQ(r.handler_count(), 0);
    EXPECT_EQ(served.load(), 0);
  }
  Log log;
  TestChannel live("live", &log, live_pair.server.socket());
  r.register_channel(&live);
  live_pair.client.send("x", 1);
  must_happen([&] { return live.reads.load() > 0; }, "the live channel is read");
  r.unregister_channel(&live);
}

}  // namespace
