// The level-2 reactors handle at most 8 queued events per pass of their loop; timers and
// polls run between the passes; without a limit a pass empties the queue.

#include <gtest/gtest.h>

#include <vector>

#include "platform/thread.h"
#include "reactor/reactor.h"

namespace {

using namespace VeloBase;

struct Recorder : Handler {
  Reactor* reactor = nullptr;
  std::vector<int> order;               // event parameters in handling order
  std::vector<std::uint64_t> pass_of;   // the loop pass that handled each

  int handle_event(Event*, void* param) override {
    order.push_back(static_cast<int>(reinterpret_cast<std::intptr_t>(param)));
    pass_of.push_back(reactor->pass_count());
    return 0;
  }
};

// Queues twenty events (parameters 1 to 20) before the reactor starts, then runs it until
// the last is handled.
void serve_twenty(Reactor& reactor, Recorder& recorder) {
  recorder.reactor = &reactor;
  Semaphore last(0);
  for (int i = 1; i <= 20; ++i)
    reactor.post_event(100, reinterpret_cast<void*>(std::intptr_t{i}), i == 20 ? &last : nullptr, &recorder);
  reactor.start();
  last.wait();
  reactor.stop();
  reactor.join();
}

TEST(Lev2Reactor, TwentyEventsAreHandledEightEightAndFourInOrder) {
  Reactor reactor;
  reactor.set_events_per_pass(8);
  Recorder recorder;
  serve_twenty(reactor, recorder);

  ASSERT_EQ(recorder.order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(recorder.order[i], i + 1);
  // Each pass of the loop (which runs the timers and polls after its events) takes 8 at most.
  std::vector<int> per_pass;
  for (std::size_t i = 0; i < recorder.pass_of.size(); ++i) {
    if (i == 0 || recorder.pass_of[i] != recorder.pass_of[i - 1]) per_pass.push_back(0);
    ++per_pass.back();
  }
  EXPECT_EQ(per_pass, (std::vector<int>{8, 8, 4}));
  for (std::size_t i = 1; i < per_pass.size(); ++i) EXPECT_EQ(recorder.pass_of[8 * i], recorder.pass_of[0] + i);
}

TEST(Lev2Reactor, WithoutALimitOnePassEmptiesTheQueue) {
  Reactor reactor;
  Recorder recorder;
  serve_twenty(reactor, recorder);
  ASSERT_EQ(recorder.pass_of.size(), 20u);
  EXPECT_EQ(recorder.pass_of.front(), recorder.pass_of.back());
}

}  // namespace
