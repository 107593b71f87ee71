// The Join and Release handshake of the API objects: what a Join answers at once, and Joins
// that wait until Release and then read only their share of the state, the object itself
// being freed (the AddressSanitizer tree sees any read of it).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "reactor/apilifetime.h"
#include "support/wait.h"

using VeloBase::ApiLifetime;

namespace apilifetime_test {

// An id no thread of the test has: a thread of the object that runs elsewhere.
constexpr std::uint32_t kOtherThread = 0xFFFFFFF0u;

TEST(ApiLifetime, AnswersAtOnce) {
  struct Case {
    const char* what;
    bool waited_thread;    // a thread that Join waits for has started
    bool other_thread;     // a thread of the object that Join does not wait for
    bool released;         // Release has begun
    int answer;
  };
  const Case cases[] = {
      {"nothing started", false, false, false, 0},
      {"only a thread Join does not wait for", false, true, false, 0},
      {"Release has begun", true, true, true, 0},
  };
  for (const Case& c : cases) {
    ApiLifetime lifetime;
    if (c.waited_thread) lifetime.add_own_thread(kOtherThread, true);
    if (c.other_thread) lifetime.add_own_thread(kOtherThread - 1, false);
    if (c.released) lifetime.begin_release();
    EXPECT_EQ(velotest::bounded_join_call([&] { return lifetime.join(); }, c.what), c.answer) << c.what;
    EXPECT_EQ(lifetime.releasing(), c.released) << c.what;
  }
}

TEST(ApiLifetime, OwnThreadsAreRefused) {
  ApiLifetime lifetime;
  EXPECT_FALSE(lifetime.on_own_thread());
  // On a thread of the object a Join would wait for itself: -1 at once.
  std::atomic<int> result{1};
  std::atomic<bool> own{false}, returned{false};
  std::thread inside([&] {
    lifetime.add_own_thread(VeloBase::plat::current_thread_id(), true);
    own.store(lifetime.on_own_thread());
    result.store(lifetime.join());
    lifetime.remove_own_thread(VeloBase::plat::current_thread_id());
    own.store(own.load() && !lifetime.on_own_thread());
    returned.store(true);
  });
  velotest::must_happen([&] { return returned.load(); }, "Join on a thread of the object to return");
  inside.join();
  EXPECT_TRUE(own.load()) << "own while added, not once removed";
  EXPECT_EQ(result.load(), -1);
  EXPECT_FALSE(lifetime.on_own_thread());
}

TEST(ApiLifetime, JoinsWaitForReleaseAndTheirTicketsOutliveTheObject) {
  auto lifetime = std::make_unique<ApiLifetime>();
  lifetime->add_own_thread(kOtherThread, true);
  // Half the Joins the object's own way, half in two steps as the binding does: the ticket is
  // taken while the object is alive and waited on by a thread that never touches it again.
  constexpr int kJoins = 8;
  std::atomic<int> entered{0}, returned{0}, zeros{0};
  std::vector<ApiLifetime::JoinTicket> tickets;
  for (int i = 0; i < kJoins / 2; ++i) tickets.push_back(lifetime->enter_join());
  const ApiLifetime::JoinTicket late = lifetime->enter_join();  // waited on once the object is gone
  std::vector<std::thread> joiners;
  for (int i = 0; i < kJoins; ++i) {
    joiners.emplace_back([&, i] {
      entered.fetch_add(1);
      const int answer = i < kJoins / 2 ? tickets[static_cast<std::size_t>(i)].wait() : lifetime->join();
      if (answer == 0) zeros.fetch_add(1);
      returned.fetch_add(1);
    });
  }
  velotest::must_happen([&] { return entered.load() == kJoins; }, "every Join to start");
  EXPECT_EQ(returned.load(), 0) << "a Join returned before Release";
  lifetime->begin_release();
  lifetime->end_release();
  velotest::must_happen([&] { return returned.load() == kJoins; }, "every Join to return after Release");
  for (std::thread& joiner : joiners) joiner.join();
  EXPECT_EQ(zeros.load(), kJoins);
  lifetime.reset();  // what Release does last: the object is freed
  EXPECT_EQ(late.wait(), 0);  // reads only its share
}

// A Join that looks up between slices of its wait (the binding's, for signals): a slice runs
// out while Release has not come, and the same ticket answers once it has; a ticket whose
// answer was given at once gives it in any slice.
TEST(ApiLifetime, ASlicedWaitRunsOutUntilReleaseAndThenAnswers) {
  ApiLifetime lifetime;
  lifetime.add_own_thread(kOtherThread, true);
  const ApiLifetime::JoinTicket waiting = lifetime.enter_join();
  int answer = 7;
  EXPECT_FALSE(waiting.wait_for(std::chrono::milliseconds(1), &answer));
  EXPECT_EQ(answer, 7) << "no answer before Release";
  lifetime.begin_release();
  const ApiLifetime::JoinTicket at_once = lifetime.enter_join();
  lifetime.end_release();
  EXPECT_TRUE(waiting.wait_for(std::chrono::milliseconds(0), &answer));
  EXPECT_EQ(answer, 0);
  answer = 7;
  EXPECT_TRUE(at_once.wait_for(std::chrono::milliseconds(0), &answer));
  EXPECT_EQ(answer, 0);
}

// A Join held between its count and its share while Release runs: Release's last step returns
// only once that Join holds its share (the answer at once, Release having begun), and the
// object freed then is not read again.
TEST(ApiLifetime, ReleaseWaitsForAJoinStillEntering) {
  auto lifetime = std::make_unique<ApiLifetime>();
  lifetime->add_own_thread(kOtherThread, true);
  std::atomic<bool> held{false}, let_go{false}, released{false}, joined{false};
  lifetime->set_entering_probe([&] {
    held.store(true);
    velotest::must_happen([&] { return let_go.load(); }, "the test to let the entering Join go");
  });
  ApiLifetime* object = lifetime.get();
  std::atomic<int> answer{1};
  std::thread joiner([&, object] {
    answer.store(object->join());
    joined.store(true);
  });
  velotest::must_happen([&] { return held.load(); }, "the Join to enter");
  std::thread releaser([&, object] {
    object->begin_release();
    object->end_release();
    released.store(true);
  });
  // A pause on purpose: Release must not end while the Join is still entering.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(released.load()) << "Release ended while a Join was still entering";
  let_go.store(true);
  velotest::must_happen([&] { return released.load(); }, "Release to end once the Join holds its share");
  releaser.join();
  lifetime.reset();  // what Release does last: the object is freed
  velotest::must_happen([&] { return joined.load(); }, "the Join to return");
  joiner.join();
  EXPECT_EQ(answer.load(), 0);
}

}  // namespace apilifetime_test
