// Wake-up latency of a channel reactor: another thread posts an event to an
// idle reactor (asleep in its 1 ms wait) and wakes it; measured from the post
// to the start of the handler. Prints the median and the 99th percentile.
// And what an idle reactor's pass costs.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "reactor/channelreactor.h"

using namespace VeloBase;

namespace {

struct Stamp : Handler {
  Semaphore done{0};
  std::uint64_t handled_at = 0;
  int handle_event(Event*, void*) override {
    handled_at = current_micros();
    done.post();
    return 0;
  }
};

void report(benchmark::State& state, std::vector<double>& latencies, const char* what) {
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  const double median = latencies[latencies.size() / 2];
  const double p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  state.counters["median_us"] = median;
  state.counters["p99_us"] = p99;
  std::printf("%s: median %.1f us, 99th percentile %.1f us (%zu samples)\n", what, median, p99, latencies.size());
}

// One post per iteration to a reactor left idle for 2 ms, with or without a
// wake request; the iteration time is the latency.
void measure(benchmark::State& state, bool wake, const char* what) {
  ChannelReactor reactor(nullptr, 150);
  reactor.start();
  Stamp stamp;
  std::vector<double> latencies;
  for (auto _ : state) {
    Thread::sleep(2);  // the hot period is long over: the reactor waits
    const std::uint64_t posted = current_micros();
    reactor.post_event(10000, nullptr, nullptr, &stamp);
    if (wake) reactor.notify(true);
    stamp.done.wait();
    const double latency = static_cast<double>(stamp.handled_at - posted);
    latencies.push_back(latency);
    state.SetIterationTime(latency / 1e6);
  }
  report(state, latencies, what);
  reactor.stop();
  reactor.join();
}

void BM_WakeIdleChannelReactor(benchmark::State& state) {
  measure(state, true, "wake-up of an idle channel reactor");
}
BENCHMARK(BM_WakeIdleChannelReactor)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Without the wake request the reactor finds the event when its 1 ms wait
// ends (what a throttled request falls back to).
void BM_UnwokenChannelReactor(benchmark::State& state) { measure(state, false, "event found without a wake-up"); }
BENCHMARK(BM_UnwokenChannelReactor)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The processor time of one pass of an idle channel reactor (its 1 ms wait on
// its sockets, a thousand times a second between a session's messages): the
// process's time over the passes of 200 ms in which nothing happens.
double process_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_IdleChannelReactorPass(benchmark::State& state) {
  ChannelReactor reactor(nullptr, 150);
  reactor.start();
  Thread::sleep(10);
  for (auto _ : state) {
    const std::uint64_t passes = reactor.pass_count();
    const double spent = process_seconds();
    Thread::sleep(200);
    const double per_pass = (process_seconds() - spent) / static_cast<double>(std::max<std::uint64_t>(1, reactor.pass_count() - passes));
    state.SetIterationTime(per_pass);
  }
  reactor.stop();
  reactor.join();
}
BENCHMARK(BM_IdleChannelReactorPass)->Iterations(10)->UseManualTime()->Unit(benchmark::kNanosecond);

// Cost of posting one event to a running reactor from one thread.
void BM_PostEvent(benchmark::State& state) {
  Reactor reactor;
  struct Sink : Handler {
  } sink;
  reactor.start();
  for (auto _ : state) reactor.post_event(10000, nullptr, nullptr, &sink);
  Semaphore flushed(0);
  reactor.post_event(0, nullptr, &flushed);
  flushed.wait();
  reactor.stop();
  reactor.join();
}
BENCHMARK(BM_PostEvent);

}  // namespace
