#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "zeph/zephflow.h"

using VeloBase::CachedFlow;
using VeloBase::Sender;
using VeloBase::ZephFlow;
using VeloBase::ZephFlowSender;
using VeloBase::ZephFlowWriter;
using VeloBase::ZephNode;
using VeloBase::ZephPackage;

namespace {

constexpr int kSegment = 64 * 1024;

std::unique_ptr<ZephFlow> make_flow(uint16_t flow_id = 1, bool reuse = false, int segment = kSegment) {
  return std::make_unique<ZephFlow>(
      flow_id, VeloBase::FlowOptions{
                   .first_segment_size = segment, .later_segment_size = segment, .reuse = reuse, .name = "test"});
}

// Writes one package with one field of `size` bytes, each byte `fill`.
int write_package(ZephFlowWriter& writer, uint16_t tag, uint16_t size, uint8_t fill) {
  ZephNode* root = writer.begin(tag);
  char* field = root->add_field(0x0101, size);
  if (field == nullptr) return -2;
  std::memset(field, fill, size);
  return writer.end();
}

const ZephPackage::Header* package_of(const ZephNode::Header* root) {
  return reinterpret_cast<const ZephPackage::Header*>(root) - 1;
}

}  // namespace

TEST(ZephFlowWriter, NumbersPackagesAndSizesRecords) {
  auto flow = make_flow(2);
  ZephFlowWriter writer(flow.get(), false);
  CachedFlow::Iterator reader(flow.get(), nullptr, nullptr);
  EXPECT_EQ(ZephFlow::read_package(reader), nullptr);  // empty flow

  EXPECT_EQ(write_package(writer, 0x2000, 200, 0x41), 0);
  ZephNode::Header* root = ZephFlow::read_package(reader);
  ASSERT_NE(root, nullptr);
  CachedFlow::Iterator records(flow.get(), nullptr, nullptr);
  EXPECT_EQ(records.next()->length, 224);
  const ZephPackage::Header* header = package_of(root);
  EXPECT_EQ(header->body_length, 216);
  EXPECT_EQ(header->flow_id, 2);
  EXPECT_EQ(header->sequence_no, 1u);
  EXPECT_EQ(root->tag, 0x2000);
  EXPECT_EQ(root->length, 208);
  EXPECT_EQ(ZephFlow::read_package(reader), nullptr);

  for (int i = 2; i <= 1000; ++i) ASSERT_EQ(write_package(writer, 0x2000, static_cast<uint16_t>(i % 300), 0), i - 1);
  for (int i = 2; i <= 1000; ++i) {
    root = ZephFlow::read_package(reader);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(package_of(root)->sequence_no, static_cast<uint32_t>(i));
    ASSERT_EQ(root->length, 8 + i % 300);
  }
  EXPECT_EQ(flow->count(), 1000);
}

TEST(ZephFlowWriter, BeginAgainDropsTheUnfinishedPackage) {
  auto flow = make_flow();
  ZephFlowWriter writer(flow.get(), false);
  ZephNode* root = writer.begin(0x1111);
  std::memset(root->add_field(1, 50), 0x55, 50);
  EXPECT_EQ(write_package(writer, 0x2222, 10, 0x66), 0);
  CachedFlow::Iterator reader(flow.get(), nullptr, nullptr);
  ZephNode::Header* read = ZephFlow::read_package(reader);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->tag, 0x2222);
  EXPECT_EQ(package_of(read)->sequence_no, 1u);
  EXPECT_EQ(ZephFlow::read_package(reader), nullptr);
}

TEST(ZephFlowWriter, EndWithoutAnOpenPackageStopsTheProcess) {
  auto flow = make_flow();
  ZephFlowWriter writer(flow.get(), false);
  EXPECT_DEATH(writer.end(), "m_header != NULL.*zephpackage.h");
  write_package(writer, 1, 4, 0);
  // The finished package cannot be committed a second time.
  EXPECT_DEATH(writer.end(), "m_header != NULL");
  EXPECT_EQ(flow->count(), 1);
}

TEST(ZephFlowWriter, FullRoomOfAPackage) {
  auto flow = make_flow();
  ZephFlowWriter writer(flow.get(), false);
  ZephNode* root = writer.begin(7);
  EXPECT_EQ(root->add_field(1, 4081), nullptr);
  ASSERT_NE(root->add_field(1, 4080), nullptr);  // 4088 bytes of room
  EXPECT_EQ(root->add_field(2, 0), nullptr);
  EXPECT_EQ(writer.end(), 0);
  CachedFlow::Iterator records(flow.get(), nullptr, nullptr);
  EXPECT_EQ(records.next()->length, 8 + 4096);
}

TEST(ZephFlow, NewGenerationRestartsNumberingAndReadersFollow) {
  auto flow = make_flow();
  ZephFlowWriter writer(flow.get(), false);
  CachedFlow::Iterator ahead(flow.get(), nullptr, nullptr);
  CachedFlow::Iterator behind(flow.get(), nullptr, nullptr);
  write_package(writer, 0xA1, 4, 1);
  write_package(writer, 0xA2, 4, 2);
  ASSERT_NE(ZephFlow::read_package(ahead), nullptr);
  ASSERT_NE(ZephFlow::read_package(ahead), nullptr);

  // A package begun before the new generations goes whole to the generation it was begun in.
  ZephNode* open = writer.begin(0xA3);
  std::memset(open->add_field(0x0101, 4), 3, 4);
  ZephFlow* second = flow->new_generation();
  EXPECT_EQ(writer.end(), 2);
  EXPECT_EQ(flow->count(), 3);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->m_flow_id, flow->m_flow_id);
  EXPECT_EQ(second->count(), 0);
  ZephFlow* third = flow->new_generation();  // chained behind the newest
  EXPECT_EQ(second->get_next(), third);
  EXPECT_EQ(flow->newest_generation(), third);

  EXPECT_EQ(write_package(writer, 0xB1, 4, 3), 0);
  EXPECT_EQ(writer.m_flow, third);
  EXPECT_EQ(flow->count(), 3);

  // The reader ahead gets the package begun before the new generations, then
  // hops (one generation per call) and gets the new package; the one behind
  // gets the old ones first.
  ZephNode::Header* root = ZephFlow::read_package(ahead);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->tag, 0xA3);
  EXPECT_EQ(package_of(root)->sequence_no, 3u);
  root = nullptr;
  for (int i = 0; i < 3 && root == nullptr; ++i) root = ZephFlow::read_package(ahead);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->tag, 0xB1);
  EXPECT_EQ(package_of(root)->sequence_no, 1u);

  std::vector<int> tags;
  for (int i = 0; i < 7; ++i)
    if (ZephNode::Header* r = ZephFlow::read_package(behind)) tags.push_back(r->tag);
  EXPECT_EQ(tags, (std::vector<int>{0xA1, 0xA2, 0xA3, 0xB1}));
}

namespace {

// A message with one field in place and one field held by reference.
struct ReferencedMessage {
  ReferencedMessage() : bytes(256, 0), leaf_bytes(8 + 6, 0) {
    leaf = reinterpret_cast<ZephNode::Header*>(leaf_bytes.data());
    *leaf = {0, 1, 0x22, 6, 6};
    std::memcpy(leaf_bytes.data() + 8, "abcdef", 6);
    package.attach(bytes.data());
    package.m_header->body_length = 200;
    ZephNode* root = package.begin(0x3000);
    std::memcpy(root->add_field(0x11, 3), "xyz", 3);
    EXPECT_TRUE(root->add_reference(leaf));
    package.end();
  }
  ZephNode::Header* root() { return package.m_root_header; }
  // The body as it goes on the wire.
  std::vector<char> wire() {
    const char w[] = {0, 0, 0x00, 0x30, 25, 0, 25, 0, 0, 1, 0x11, 0, 3, 0, 3, 0, 'x', 'y', 'z',
                      0, 1, 0x22, 0, 6, 0, 6, 0, 'a', 'b', 'c', 'd', 'e', 'f'};
    return std::vector<char>(w, w + sizeof(w));
  }
  std::vector<char> bytes;
  std::vector<char> leaf_bytes;
  ZephNode::Header* leaf;
  ZephPackage package{true};
};

}  // namespace

TEST(ZephFlowWriter, WriteTreeByReferenceAndSenderFlattens) {
  ReferencedMessage message;
  auto flow = make_flow();
  ZephFlowWriter writer(flow.get(), true);
  EXPECT_EQ(writer.write_tree(message.root(), true), 0);
  CachedFlow::Iterator reader(flow.get(), nullptr, nullptr);
  EXPECT_EQ(ZephFlow::read_package(reader), message.root());
  CachedFlow::Iterator records(flow.get(), nullptr, nullptr);
  const CachedFlow::Iterator::Record* record = records.next();
  EXPECT_EQ(record->length, 16);
  const auto* header = reinterpret_cast<const ZephPackage::Header*>(record->data);
  EXPECT_EQ(header->body_length, 8);
  EXPECT_EQ(static_cast<uint8_t>(record->data[8]), 0x80);

  std::unique_ptr<Sender> sender(flow->make_sender(0));
  ASSERT_NE(sender, nullptr);
  uint16_t length = 0;
  const char* body = sender->next(length);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(length, message.root()->length + 8);
  EXPECT_EQ(std::vector<char>(body, body + length), message.wire());
  EXPECT_EQ(sender->next(length), nullptr);
}

TEST(ZephFlowWriter, WriteTreeCopiesInWireForm) {
  ReferencedMessage message;
  auto flow = make_flow();
  // Either flag off: the tree is copied (flattened, as it holds a reference).
  ZephFlowWriter plain_writer(flow.get(), false);
  EXPECT_EQ(plain_writer.write_tree(message.root(), true), 0);
  ZephFlowWriter reference_writer(flow.get(), true);
  EXPECT_EQ(reference_writer.write_tree(message.root(), false), 1);
  // A tree without references is copied as it is.
  std::vector<char> wire = message.wire();
  EXPECT_EQ(plain_writer.write_tree(reinterpret_cast<ZephNode::Header*>(wire.data()), false), 2);

  CachedFlow::Iterator reader(flow.get(), nullptr, nullptr);
  for (int i = 0; i < 3; ++i) {
    ZephNode::Header* root = ZephFlow::read_package(reader);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(package_of(root)->body_length, wire.size());
    EXPECT_EQ(package_of(root)->sequence_no, static_cast<uint32_t>(i + 1));
    EXPECT_EQ(std::vector<char>(reinterpret_cast<char*>(root), reinterpret_cast<char*>(root) + wire.size()), wire);
  }
}

TEST(ZephFlowWriter, WriteTreeRefusesABodyOverTheWireLimit) {
  std::vector<char> big(8 + 4090, 0);
  auto* node = reinterpret_cast<ZephNode::Header*>(big.data());
  *node = {0, 0, 1, 4090, 4090};
  auto flow = make_flow();
  ZephFlowWriter writer(flow.get(), true);
  EXPECT_EQ(writer.write_tree(node, false), -1);
  EXPECT_EQ(writer.write_tree(node, true), -1);
  EXPECT_EQ(flow->count(), 0);
  node->length = node->mem_length = 4088;  // a 4096-byte body is the largest
  EXPECT_EQ(writer.write_tree(node, false), 0);
}

TEST(ZephFlowSender, StartPositions) {
  auto flow = make_flow();
  ZephFlowWriter writer(flow.get(), false);
  write_package(writer, 1, 4, 1);
  write_package(writer, 2, 4, 2);
  EXPECT_EQ(flow->make_sender(3), nullptr);
  EXPECT_EQ(flow->make_sender(-1), nullptr);

  std::unique_ptr<Sender> from_one(flow->make_sender(1));
  ASSERT_NE(from_one, nullptr);
  uint16_t length = 0;
  const char* body = from_one->next(length);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(reinterpret_cast<const ZephNode::Header*>(body)->tag, 2);
  EXPECT_EQ(length, 8 + 12);

  std::unique_ptr<Sender> at_end(flow->make_sender(2));
  ASSERT_NE(at_end, nullptr);
  length = 77;
  EXPECT_EQ(at_end->next(length), nullptr);
  EXPECT_EQ(length, 77);
  write_package(writer, 3, 4, 3);
  body = at_end->next(length);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(reinterpret_cast<const ZephNode::Header*>(body)->tag, 3);
}

// One thread writes packages of varied size and renews the flow now and then
// (as the connection's thread does at a disconnection); another reads them
// with read_package across the generations. Every package arrives once, in
// order and intact.
TEST(ZephFlow, ReaderOnAnotherThreadFollowsWritesAndGenerations) {
  constexpr int kPackages = 200000;
  constexpr int kPerGeneration = 25000;
  auto flow = make_flow(1, true, 256 * 1024);
  std::atomic<bool> failed{false};

  std::thread reader_thread([&] {
    CachedFlow::Iterator reader(flow.get(), nullptr, nullptr);
    int expected = 0;
    velotest::ProgressGuard guard("the packages read", kPackages);
    while (!failed && guard.going(expected)) {
      ZephNode::Header* root = ZephFlow::read_package(reader);
      if (root == nullptr) {
        std::this_thread::yield();
        continue;
      }
      const uint16_t size = static_cast<uint16_t>(expected % 1000);
      const auto* header = package_of(root);
      bool ok = root->tag == static_cast<uint16_t>(expected) &&
                header->sequence_no == static_cast<uint32_t>(expected % kPerGeneration + 1) &&
                root->length == 8 + size;
      const auto* data = reinterpret_cast<const uint8_t*>(root) + 16;
      for (int i = 0; ok && i < size; ++i) ok = data[i] == static_cast<uint8_t>(expected + i);
      if (!ok) failed = true;
      ++expected;
    }
    EXPECT_TRUE(guard.result());
    if (expected < kPackages) failed = true;
  });

  ZephFlowWriter writer(flow.get(), false);
  for (int n = 0; n < kPackages && !failed; ++n) {
    if (n > 0 && n % kPerGeneration == 0) flow->new_generation();
    const uint16_t size = static_cast<uint16_t>(n % 1000);
    ZephNode* root = writer.begin(static_cast<uint16_t>(n));
    auto* data = reinterpret_cast<uint8_t*>(root->add_field(0x0101, size));
    for (int i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(n + i);
    writer.end();
  }
  reader_thread.join();
  EXPECT_FALSE(failed);
}

// The request flow's threads: its writer on the callers' threads (they serialise), and the
// connection's thread chaining a new generation at each disconnection, without the writers'
// lock. Each package lies whole in one generation, numbered there; the packages begun after a
// generation was made go to it, and none goes back to an older generation than the one before.
TEST(ZephFlow, GenerationsChainedOnAnotherThreadTakeEveryPackageWholeInOrder) {
  constexpr int kGenerations = 200;
  constexpr uint16_t kSize = 48;
  // The packages the writer may write ahead, granted before each generation is chained: it
  // writes while the generation is made, and no more than the test reads (a writer without
  // bound wrote on while the chaining thread, starved on a loaded machine, waited its turn).
  constexpr int kGrant = 4;
  auto flow = make_flow(1, true);
  std::atomic<int> written{0};
  std::atomic<int> granted{0};
  std::atomic<bool> chained{false};
  std::thread writer_thread([&] {
    ZephFlowWriter writer(flow.get(), false);
    for (int n = 0; !chained.load(); ++n) {
      while (n >= granted.load() && !chained.load()) std::this_thread::yield();
      if (chained.load()) break;
      ZephNode* root = writer.begin(0x1002);
      auto* data = root->add_field(0x0101, kSize);
      std::memcpy(data, &n, sizeof n);
      std::memset(data + sizeof n, static_cast<uint8_t>(n), kSize - sizeof n);
      writer.end();
      written.store(n + 1);
    }
  });
  for (int generation = 1; generation <= kGenerations; ++generation) {
    // Each after two packages more (one may still go to the generation before), made while
    // the writer writes on.
    const int before = written.load();
    granted.fetch_add(kGrant);
    velotest::ProgressGuard guard("the packages written", before + 2);
    while (guard.going(written.load())) std::this_thread::yield();
    EXPECT_TRUE(guard.result());
    if (!guard.result()) break;
    flow->new_generation();
  }
  chained.store(true);
  writer_thread.join();

  int generations = 0, next = 0;
  for (ZephFlow* generation = flow.get(); generation != nullptr;
       generation = static_cast<ZephFlow*>(generation->get_next()), ++generations) {
    // Packages were written while each generation but the last was the newest.
    if (generation->get_next() != nullptr) {
      EXPECT_GT(generation->count(), 0) << "generation " << generations;
    }
    CachedFlow::Iterator reader(generation, nullptr, nullptr);
    for (uint32_t sequence = 1; sequence <= static_cast<uint32_t>(generation->count()); ++sequence) {
      ZephNode::Header* root = ZephFlow::read_package(reader);
      ASSERT_NE(root, nullptr);
      const auto* data = reinterpret_cast<const char*>(root) + 16;
      int n = -1;
      std::memcpy(&n, data, sizeof n);
      ASSERT_EQ(n, next) << "generation " << generations;
      ASSERT_EQ(package_of(root)->sequence_no, sequence) << "package " << n;
      ASSERT_EQ(root->length, 8 + kSize) << "package " << n;
      for (int i = sizeof n; i < kSize; ++i) ASSERT_EQ(static_cast<uint8_t>(data[i]), static_cast<uint8_t>(n));
      ++next;
    }
  }
  EXPECT_EQ(generations, kGenerations + 1);
  EXPECT_EQ(next, written.load());
}
