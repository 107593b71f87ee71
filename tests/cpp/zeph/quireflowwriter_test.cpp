/*
 * Tests how a reactor thread, woken through a counting semaphore, works with writers that append
 * packages to a flow. The thread is first checked alone: one semaphore count yields one poll of
 * its handler. Writers are then paired with a reactor that is never started, so posts pile up and
 * can be counted, or with none, to show that begin holds a lock until end. The last test joins
 * both sides: two threads write, and the reactor's handler reads the packages back and checks
 * them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "reactor/ureactor.h"
#include "reactor/wait_util.h"
#include "zeph/quireflowwriter.h"

using namespace VeloBase;
using velotest::eventually;
using velotest::must_happen;

namespace {

// The two-thread test outgrows one 256 KiB segment: its 40000 packages take at least 80 bytes
// each, about 3.2 MB.
std::unique_ptr<ZephFlow> make_quire_flow() {
  return std::make_unique<ZephFlow>(
      uint16_t{3},
      VeloBase::FlowOptions{.first_segment_size = 256 * 1024, .later_segment_size = 256 * 1024, .name = "quire"});
}

struct CountingHandler : Handler {
  bool poll() override {
    ++polls;
    return false;
  }
  std::atomic<int> polls{0};
};

// The thread may be blocked on its semaphore, so the post after stop wakes it; without that, join
// could hang.
void stop_and_join(uReactor& reactor) {
  reactor.stop();
  reactor.semaphore()->post();
  reactor.join();
}

// Takes every count the semaphore holds.
int drain(Semaphore& semaphore) {
  int n = 0;
  while (semaphore.try_wait()) ++n;
  return n;
}

}  // namespace

TEST(uReactor, EachPostRunsOnePoll) {
  CountingHandler handler;
  uReactor reactor("ureactor-test", 2);
  reactor.m_handler = &handler;
  ASSERT_NE(reactor.start(), plat::ThreadHandle{0});
  must_happen([&] { return handler.polls == 2; }, "two polls for the initial count");
  EXPECT_FALSE(eventually([&] { return handler.polls > 2; }, 50));  // then it waits
  reactor.semaphore()->post();
  reactor.semaphore()->post();
  must_happen([&] { return handler.polls == 4; }, "one poll per post");
  stop_and_join(reactor);
  // Two initial counts, two posts and the stopping one give at most 5, and after the join the
  // value is final.
  EXPECT_LE(handler.polls, 5);  // the stopping post may poll once more
}

TEST(uReactor, WithoutHandlerEachPostOnlyConsumesAStep) {
  uReactor reactor(nullptr, 0);
  ASSERT_NE(reactor.start(), plat::ThreadHandle{0});
  for (int i = 0; i < 3; ++i) reactor.semaphore()->post();
  // The thread takes the posts (without a handler to call); none stays counted.
  plat::sleep_ms(200);  // time for a post that must not stay counted
  EXPECT_FALSE(reactor.semaphore()->try_wait());
  stop_and_join(reactor);
}

TEST(QuireFlowWriter, EveryCommitPostsTheReactorOnce) {
  auto flow = make_quire_flow();
  uReactor reactor(nullptr, 0);  // never started: its semaphore just counts
  QuireFlowWriter writer(&reactor, flow.get(), false, true);
  for (int i = 0; i < 3; ++i) {
    ZephNode* root = writer.begin(0x1000);
    std::memset(root->add_field(0x0101, 10), i, 10);
    // end returns the package's zero-based index in the flow, while sequence_no in its header
    // starts at 1.
    EXPECT_EQ(writer.end(), i);
  }
  EXPECT_EQ(writer.m_lock.load(), 0);

  ZephPackage tree;
  std::vector<char> buffer(256);
  tree.attach(buffer.data());
  tree.m_header->body_length = 200;
  std::memset(tree.begin(0x2000)->add_field(0x0102, 4), 7, 4);
  tree.end();
  EXPECT_EQ(writer.write_tree(tree.m_root_header, false), 3);
  EXPECT_EQ(writer.m_lock.load(), 0);
  EXPECT_EQ(drain(*reactor.semaphore()), 4);
  EXPECT_EQ(flow->count(), 4);

  // Without a reactor nobody is woken.
  QuireFlowWriter quiet(nullptr, flow.get(), false, false);
  // Both writers append to the same flow, so the indexes run on from 4 to 5. The earlier drain
  // emptied the semaphore, so the 1 counted below is this writer's post alone.
  writer.begin(0x1000);
  EXPECT_EQ(writer.end(), 4);
  EXPECT_EQ(quiet.write_tree(tree.m_root_header, false), 5);
  EXPECT_EQ(drain(*reactor.semaphore()), 1);
}

TEST(QuireFlowWriter, SecondBeginWaitsForTheFirstEnd) {
  auto flow = make_quire_flow();
  QuireFlowWriter writer(nullptr, flow.get(), false, true);
  writer.begin(0x1000);
  std::atomic<bool> second_began{false};
  std::thread second([&] {
    writer.begin(0x2000);
    second_began = true;
    writer.end();
  });
  // The first package is still open, so the second thread must stay blocked in begin for these 50
  // ms.
  EXPECT_FALSE(eventually([&] { return second_began.load(); }, 50));
  writer.end();
  must_happen([&] { return second_began.load(); }, "second begin after the first end");
  second.join();
  EXPECT_EQ(flow->count(), 2);
}

// Two writer threads share one locking writer; the uReactor thread drains the
// flow in its handler. Every package arrives whole, numbered 1, 2, 3 ... and
// each thread's packages in its own order.
TEST(QuireFlowWriter, TwoWriterThreadsProduceWholePackages) {
  constexpr int kPerThread = 20000;
  constexpr int kFields = 4;
  auto flow = make_quire_flow();

  // Of the results, received is atomic because the test polls it while the reactor thread runs;
  // next and bad are read after the join.
  struct Drain : Handler {
    explicit Drain(ZephFlow* flow) : reader(flow, nullptr, nullptr) {}
    bool poll() override {
      bool any = false;
      while (ZephNode::Header* root = ZephFlow::read_package(reader)) {
        any = true;
        check(root);
      }
      return any;
    }
    void check(ZephNode::Header* root) {
      const auto* header = reinterpret_cast<const ZephPackage::Header*>(root) - 1;
      const int writer_id = root->tag - 0x1000;
      // The id is tested before next[writer_id] is used: once ok is false, neither the loop body
      // nor the increment below indexes the array. The length is 4 * (8 + 8) = 64, a node header
      // and two 32-bit values per field.
      bool ok = header->sequence_no == static_cast<uint32_t>(received + 1) && (writer_id == 0 || writer_id == 1) &&
                root->length == kFields * (8 + 8);
      ZephNode::Iterator fields(root);
      int seen = 0;
      for (ZephNode::Header* leaf; ok && (leaf = fields.next()) != nullptr; ++seen) {
        std::uint32_t value[2];
        std::memcpy(value, leaf + 1, sizeof value);
        ok = leaf->tag == seen && value[0] == static_cast<uint32_t>(writer_id) &&
             value[1] == static_cast<uint32_t>(next[writer_id]);
      }
      ok = ok && seen == kFields;
      // After a bad package next stays put, so later ones from that thread can mismatch too and
      // raise bad further.
      if (!ok) ++bad;
      else ++next[writer_id];
      ++received;
    }
    CachedFlow::Iterator reader;
    std::atomic<int> received{0};
    int next[2] = {0, 0};
    int bad = 0;
  } drain(flow.get());

  uReactor reactor("quire-drain", 0);
  reactor.m_handler = &drain;
  ASSERT_NE(reactor.start(), plat::ThreadHandle{0});
  QuireFlowWriter writer(&reactor, flow.get(), false, true);

  auto write = [&writer](uint32_t id) {
    for (uint32_t n = 0; n < kPerThread; ++n) {
      ZephNode* root = writer.begin(static_cast<uint16_t>(0x1000 + id));
      for (uint16_t f = 0; f < kFields; ++f) {  // field by field: a split package shows
        const std::uint32_t value[2] = {id, n};
        std::memcpy(root->add_field(f, sizeof value), value, sizeof value);
      }
      writer.end();
    }
  };
  std::thread a(write, 0), b(write, 1);
  a.join();
  b.join();
  // Stopping before this wait could leave packages unread.
  must_happen([&] { return drain.received == 2 * kPerThread; }, "every package drained", 60000);
  stop_and_join(reactor);
  EXPECT_EQ(drain.bad, 0);
  EXPECT_EQ(drain.next[0], kPerThread);
  EXPECT_EQ(drain.next[1], kPerThread);
  EXPECT_EQ(flow->count(), 2 * kPerThread);
}
