#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"
#include "reactor/reactor.h"
#include "wait_util.h"

using namespace VeloBase;
using velotest::must_happen;

namespace {

constexpr int EVENT_A = 10000, EVENT_B = 10001, EVENT_C = 10002, EVENT_STOP = 10003;

// Records what the reactor calls, in order.
class Recorder : public Handler {
 public:
  explicit Recorder(Reactor& r, std::string name = "P") : reactor(r), poll_name(std::move(name)) {}
  // Declared after its reactor, a recorder dies first: the reactor must not
  // call it any more.
  ~Recorder() override {
    reactor.stop();
    reactor.join();
    reactor.remove_handler(this);
  }
  Reactor& reactor;
  std::string poll_name;
  Mutex lock;
  std::vector<std::string> log;
  std::atomic<int> polls{0}, fires{0}, events{0};
  int stop_after_polls = -1;
  bool poll_result = false;
  std::function<bool(Timer*)> timer_action;
  std::function<void(Event*)> event_action;

  void note(const std::string& s) {
    MutexGuard g(lock);
    log.push_back(s);
  }
  std::vector<std::string> snapshot() {
    MutexGuard g(lock);
    return log;
  }
  // Each counter is bumped last, after the log line it stands for: a test that
  // waits for a count finds the log written and the handler done with it.
  int handle_event(Event* event, void*) override {
    if (event->type == EVENT_A) note("A");
    if (event->type == EVENT_B) note("B");
    if (event->type == EVENT_C) note("C");
    if (event->type == EVENT_STOP) reactor.stop();
    if (event_action) event_action(event);
    ++events;
    return 0;
  }
  bool poll() override {
    note(poll_name);
    if (++polls == stop_after_polls) reactor.stop();
    return poll_result;
  }
  bool on_timer(Timer* timer) override {
    note("T" + std::to_string(timer->id));
    ++fires;
    return timer_action ? timer_action(timer) : true;
  }
};

// A reactor that is always stopped and joined before it goes away.
struct RunningReactor : Reactor {
  using Reactor::Reactor;
  ~RunningReactor() override {
    stop();
    join();
  }
};

// ---- fake clock in microseconds ----

using velotest::fake_now;

class ReactorFakeClock : public velotest::FakeClockTest {
 protected:
  // Lets the reactor make some more passes.
  static void passes(Reactor& r, std::uint64_t n) {
    std::uint64_t target = r.pass_count() + n;
    must_happen([&] { return r.pass_count() >= target; }, "reactor passes");
  }
};

// ---- pass order ----

TEST(Reactor, PassServesEventsFifoThenTimersThenPolls) {
  Reactor r;
  Recorder h(r);
  h.stop_after_polls = 1;
  h.event_action = [&](Event* e) {
    if (e->type == EVENT_A) r.post_event(EVENT_C, nullptr, nullptr, &h);  // served in the same call
  };
  r.add_timer(1, 0, true, &h);
  r.add_timer(2, 0, true, &h);
  r.add_handler(&h);
  r.post_event(EVENT_A, nullptr, nullptr, &h);
  r.post_event(EVENT_B, nullptr, nullptr, &h);
  r.start();
  must_happen([&] { return !r.running(); }, "first pass");
  r.join();
  EXPECT_EQ(h.snapshot(), (std::vector<std::string>{"A", "B", "C", "T1", "T2", "P"}));
  EXPECT_EQ(r.idle_wait_count(), 0u);
}

TEST(Reactor, IdleReactorSleepsEachPassAndBusyOneDoesNot) {
  {
    RunningReactor r;
    r.start();
    must_happen([&] { return r.pass_count() >= 20; }, "idle passes");
    r.stop();
    r.join();
    EXPECT_EQ(r.idle_wait_count(), r.pass_count());
  }
  {
    RunningReactor r;
    Recorder h(r);
    h.poll_result = true;  // keeps reporting work: no sleep
    h.stop_after_polls = 5000;
    r.add_handler(&h);
    r.start();
    must_happen([&] { return !r.running(); }, "busy passes");
    r.join();
    EXPECT_EQ(r.idle_wait_count(), 0u);
    EXPECT_GE(r.pass_count(), 5000u);
  }
}

TEST(Reactor, EventsPostedBeforeStartAreServedByTheFirstPass) {
  RunningReactor r;
  Recorder h(r);
  for (int i = 0; i < 3; ++i) r.post_event(EVENT_A, nullptr, nullptr, &h);
  r.start();
  must_happen([&] { return h.events.load() == 3; }, "early events");
}

// ---- synchronous events ----

TEST(Reactor, SynchronousPostFromAnotherThreadReturnsAfterTheHandler) {
  RunningReactor r;
  Recorder h(r);
  std::atomic<bool> finished{false};
  h.event_action = [&](Event*) {
    Thread::sleep(30);  // a handler that takes a while: the synchronous post must wait for it
    finished = true;
  };
  r.start();
  r.post_event_sync(EVENT_A, nullptr, &h);
  EXPECT_TRUE(finished.load());
  // The same with a caller's own done semaphore.
  finished = false;
  Semaphore done(0);
  r.post_event(EVENT_B, nullptr, &done, &h);
  done.wait();
  EXPECT_TRUE(finished.load());
}

TEST(Reactor, SynchronousCallsOnTheReactorThreadRunInline) {
  RunningReactor r;
  Recorder h(r), other(r, "Q");
  std::atomic<bool> done{false};
  h.event_action = [&](Event* e) {
    if (e->type != EVENT_A) return;
    Timer* t = r.add_timer(9, 1000000, true, &h);
    r.add_handler(&other);
    r.post_event_sync(EVENT_B, nullptr, &h);  // handled before this returns
    h.note("after B");
    r.remove_timer(t);  // its add is still queued: cancelled
    done = true;
  };
  r.start();
  r.post_event(EVENT_A, nullptr, nullptr, &h);
  must_happen([&] { return done.load(); }, "inline synchronous calls");
  r.remove_handler(&other);  // from this thread: waits for the reactor
  EXPECT_EQ(r.handler_count(), 0);
  EXPECT_EQ(r.timer_count(), 0);
  auto log = h.snapshot();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 3),
            (std::vector<std::string>{"A", "B", "after B"}));
}

TEST(Reactor, SynchronousCallBeforeTheStartServesTheQueueFirst) {
  Reactor r;  // never started
  Recorder h(r);
  r.add_handler(&h);
  Timer* t = r.add_timer(1, 10, true, &h);
  r.post_event(EVENT_A, nullptr, nullptr, &h);
  r.remove_handler(&h);  // after the queued add, not before it
  r.remove_timer(t);
  r.post_event_sync(EVENT_B, nullptr, &h);
  EXPECT_EQ(r.handler_count(), 0);
  EXPECT_EQ(r.timer_count(), 0);
  EXPECT_EQ(h.snapshot(), (std::vector<std::string>{"A", "B"}));
}

TEST(Reactor, EventAwaitedWhenTheLoopEndsIsStillHandled) {
  Reactor r;
  struct LastPoll : Recorder {
    using Recorder::Recorder;
    Semaphore done{0};
    bool poll() override {
      // Queued behind the end of the loop: nothing else would serve it.
      reactor.stop();
      reactor.post_event(EVENT_A, nullptr, &done, this);
      return false;
    }
  } h(r);
  r.add_handler(&h);
  r.start();
  ASSERT_TRUE(h.done.wait_for(velotest::hang_guard_ms() * 1000ull));
  r.join();
  EXPECT_EQ(h.snapshot(), std::vector<std::string>{"A"});
}

TEST(Reactor, SynchronousCallAfterTheLoopHasEndedDoesNotWait) {
  Reactor r;
  Recorder h(r);
  r.add_handler(&h);
  r.start();
  must_happen([&] { return h.polls.load() > 0; }, "handler added");
  r.stop();
  r.join();
  r.remove_handler(&h);
  r.post_event_sync(EVENT_A, nullptr, &h);
  EXPECT_EQ(r.handler_count(), 0);
  EXPECT_EQ(h.events.load(), 1);
  // A waiting poster of an ordinary event is released; nothing handles it.
  Semaphore done(0);
  r.post_event(EVENT_B, nullptr, &done, &h);
  EXPECT_TRUE(done.wait_for(velotest::hang_guard_ms() * 1000ull));
  EXPECT_EQ(h.events.load(), 1);
}

// ---- timers ----

TEST_F(ReactorFakeClock, IntervalZeroFiresOnEveryPass) {
  Reactor r;
  Recorder h(r);
  h.stop_after_polls = 100;
  r.add_timer(1, 0, true, &h);
  r.add_handler(&h);
  r.start();
  must_happen([&] { return !r.running(); }, "100 polls");
  r.join();
  EXPECT_EQ(h.fires.load(), 100);
}

TEST_F(ReactorFakeClock, DisabledTimerAdvancesButCallsNothingAndKeepsThePassAwake) {
  RunningReactor r;
  Recorder h(r);
  Timer* t = r.add_timer(1, 0, false, &h);
  r.start();
  passes(r, 50);
  fake_now = 5000000;
  passes(r, 10);
  r.stop();
  r.join();
  EXPECT_EQ(h.fires.load(), 0);
  EXPECT_EQ(t->due_us, 5000000u);
  EXPECT_EQ(r.idle_wait_count(), 0u);
  EXPECT_EQ(r.timer_count(), 1);
}

TEST_F(ReactorFakeClock, EnablingTimerFromAnotherThread) {
  RunningReactor r;
  Recorder h(r);
  Timer* t = r.add_timer(1, 100, false, &h);
  r.start();
  fake_now += 1000;
  passes(r, 5);
  EXPECT_EQ(h.fires.load(), 0);
  t->enabled = true;  // the owner's switch, from any thread
  fake_now += 1000;
  must_happen([&] { return h.fires.load() == 1; }, "enabled timer fires");
}

TEST_F(ReactorFakeClock, LateTimerFiresOnceAndCountsFromThatPass) {
  RunningReactor r;
  Recorder h(r);
  r.add_timer(1, 1000, true, &h);  // due at 1,001,000
  r.start();
  passes(r, 5);
  EXPECT_EQ(h.fires.load(), 0);
  fake_now = 1005500;  // four and a half intervals late
  must_happen([&] { return h.fires.load() == 1; }, "late fire");
  fake_now = 1006499;
  passes(r, 20);
  EXPECT_EQ(h.fires.load(), 1);  // no catching up on missed intervals
  fake_now = 1006500;
  must_happen([&] { return h.fires.load() == 2; }, "next fire");
}

TEST_F(ReactorFakeClock, OnTimerFalseFreesTheTimer) {
  RunningReactor r;
  Recorder h(r);
  h.timer_action = [](Timer*) { return false; };
  Timer* t = r.add_timer(1, 0, true, &h);
  r.start();
  must_happen([&] { return h.fires.load() == 1; }, "fire");
  passes(r, 10);
  EXPECT_EQ(h.fires.load(), 1);
  EXPECT_EQ(r.timer_count(), 0);
  r.remove_timer(t);  // already gone: nothing happens (and nothing is read)
  EXPECT_EQ(r.timer_count(), 0);
}

TEST_F(ReactorFakeClock, RemovalsInsideOnTimer) {
  RunningReactor r;
  Recorder h(r);
  Timer* timers[4] = {};
  // Timer 1 removes the two that follow it in the same pass, and timer 4
  // removes itself (which the reactor defers until on_timer has returned).
  h.timer_action = [&](Timer* t) {
    if (t->id == 1) {
      r.remove_timer(timers[1]);
      r.remove_timer(timers[2]);
    }
    if (t->id == 4) r.remove_timer(t);
    return true;
  };
  for (int i = 0; i < 4; ++i) timers[i] = r.add_timer(i + 1, 0, true, &h);
  r.start();
  passes(r, 5);
  r.stop();
  r.join();
  auto log = h.snapshot();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "T1");
  EXPECT_EQ(log[1], "T4");
  for (size_t i = 2; i < log.size(); ++i) EXPECT_EQ(log[i], "T1");
  EXPECT_EQ(r.timer_count(), 1);
}

TEST(Reactor, ReactorOwnTimerAndEventsOfOtherTypes) {
  struct Own : Reactor {
    std::atomic<int> fires{0};
    bool on_timer(Timer*) override {
      ++fires;
      return false;  // removed after the first call
    }
  };
  Own r;
  r.add_timer(1, 0, true, nullptr);
  r.post_event(12345, nullptr);  // nobody serves it: nothing happens
  r.start();
  must_happen([&] { return r.fires.load() == 1 && r.timer_count() == 0; }, "own timer");
  r.stop();
  r.join();
  Event e;
  e.type = 12345;
  EXPECT_EQ(r.handle_event(&e, nullptr), -1);
}

TEST(Reactor, DestructionFreesQueuedEventsAndPendingTimers) {
  Reactor r;  // never started
  Recorder h(r);
  r.add_timer(1, 10, true, &h);
  for (int i = 0; i < 10; ++i) r.post_event(EVENT_A, nullptr, nullptr, &h);
  // Leak checking of the sanitizer build shows that all is freed.
  EXPECT_EQ(h.events.load(), 0);
}

// ---- handlers ----

TEST(Reactor, IdleHandlerIsSuspendedAndEndsTheWalk) {
  RunningReactor r;
  Recorder idle(r, "I"), busy(r, "B");
  idle.set_suspend_when_idle(true);
  r.add_handler(&busy);
  r.add_handler(&idle);  // joins at the head: polled first
  r.start();
  must_happen([&] { return busy.polls.load() >= 3; }, "busy polls");
  r.stop();
  r.join();
  EXPECT_EQ(idle.polls.load(), 1);
  EXPECT_TRUE(idle.suspended());
  // The first pass ended at the idle handler: busy was first polled in the
  // second pass.
  EXPECT_EQ(busy.polls.load() + 1, static_cast<int>(r.pass_count()));
}

TEST(Reactor, ResumeBringsASuspendedHandlerBack) {
  RunningReactor r;
  Recorder idle(r, "I");
  idle.set_suspend_when_idle(true);
  r.add_handler(&idle);
  r.start();
  must_happen([&] { return idle.suspended(); }, "suspended");
  r.post_event(EVENT_RESUME_HANDLER, &idle);
  must_happen([&] { return idle.polls.load() == 2; }, "resumed poll");
  r.post_event(EVENT_SUSPEND_HANDLER, &idle);  // explicit suspension
  r.remove_handler(&idle);
  r.remove_handler(&idle);  // a second removal changes nothing
  EXPECT_EQ(r.handler_count(), 0);
}

TEST(Reactor, HandlerMayRemoveItselfAndOthersWhilePolled) {
  RunningReactor r;
  Recorder first(r, "1"), second(r, "2"), third(r, "3");
  struct Remover : Recorder {
    using Recorder::Recorder;
    Handler* victim = nullptr;
    bool poll() override {
      Recorder::poll();
      reactor.remove_handler(victim);
      reactor.remove_handler(this);
      return false;
    }
  } remover(r, "R");
  remover.victim = &second;
  r.add_handler(&third);
  r.add_handler(&second);
  r.add_handler(&remover);
  r.add_handler(&first);  // order: first, remover, second, third
  r.start();
  must_happen([&] { return third.polls.load() >= 2; }, "walk goes on");
  EXPECT_EQ(remover.polls.load(), 1);
  EXPECT_EQ(second.polls.load(), 0);
  EXPECT_EQ(r.handler_count(), 2);
}

// ---- many posting threads ----

TEST(Reactor, EightThreadsPostingEachEventIsHandledOnce) {
  constexpr int kThreads = 8, kPerThread = 100000;
  RunningReactor r;
  struct Counter : Handler {
    std::vector<std::uint8_t> seen = std::vector<std::uint8_t>(kThreads * kPerThread, 0);
    std::atomic<int> total{0};
    int handle_event(Event*, void* param) override {
      ++seen[reinterpret_cast<std::uintptr_t>(param)];
      total.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
  } counter;
  r.start();
  struct Arg {
    Reactor* r;
    Counter* c;
    int index;
  };
  std::vector<Arg> args(kThreads);
  std::vector<plat::ThreadHandle> handles(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    args[t] = {&r, &counter, t};
    ASSERT_TRUE(plat::thread_create(
        [](void* p) -> void* {
          Arg* a = static_cast<Arg*>(p);
          for (int i = 0; i < kPerThread; ++i)
            a->r->post_event(EVENT_A, reinterpret_cast<void*>(static_cast<std::uintptr_t>(a->index * kPerThread + i)),
                             nullptr, a->c);
          return nullptr;
        },
        &args[t], handles[t]));
  }
  for (auto h : handles) plat::thread_join(h);
  Semaphore flushed(0);
  r.post_event(EVENT_B, reinterpret_cast<void*>(std::uintptr_t{0}), &flushed, nullptr);  // behind them all
  flushed.wait();
  EXPECT_EQ(counter.total.load(), kThreads * kPerThread);
  int wrong = 0;
  for (std::uint8_t n : counter.seen) wrong += (n != 1);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
