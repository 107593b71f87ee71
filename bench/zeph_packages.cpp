// Throughput of the Zeph package path: packages written and read per second
// through a flow, and body scrambling in bytes per second, each beside a plain
// memcpy of the same bytes as the reference.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "zeph/zephflow.h"
#include "zeph/zephpackage.h"

using VeloBase::CachedFlow;
using VeloBase::ZephFlow;
using VeloBase::ZephFlowWriter;
using VeloBase::ZephNode;
using VeloBase::ZephPackage;

namespace {

std::vector<char> random_package(int body_length) {
  std::vector<char> bytes(8 + body_length);
  std::mt19937 random(7);
  for (char& b : bytes) b = static_cast<char>(random());
  auto* header = reinterpret_cast<ZephPackage::Header*>(bytes.data());
  header->body_length = static_cast<uint16_t>(body_length);
  header->flow_id = 1;
  header->sequence_no = 1;
  return bytes;
}

void BM_ScrambleInPlace(benchmark::State& state) {
  std::vector<char> package = random_package(static_cast<int>(state.range(0)));
  auto* header = reinterpret_cast<ZephPackage::Header*>(package.data());
  for (auto _ : state) {
    VeloBase::scramble_package(header);
    VeloBase::unscramble_package(header);
    benchmark::DoNotOptimize(package.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(2 * state.iterations() * state.range(0));
}

void BM_ScrambleIntoSendBuffer(benchmark::State& state) {
  std::vector<char> package = random_package(static_cast<int>(state.range(0)));
  std::vector<char> out(package.size());
  auto* header = reinterpret_cast<ZephPackage::Header*>(package.data());
  auto* target = reinterpret_cast<ZephPackage::Header*>(out.data());
  for (auto _ : state) {
    VeloBase::scramble_package(header, target);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Reference: copying the same body once.
void BM_MemcpyBody(benchmark::State& state) {
  std::vector<char> package = random_package(static_cast<int>(state.range(0)));
  std::vector<char> out(package.size());
  for (auto _ : state) {
    std::memcpy(out.data() + 8, package.data() + 8, state.range(0));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Flows as the sessions use them: 2 MiB first and 10 MiB later segments,
// reused once the single reader has left them.
constexpr int kFirstSegment = 2 << 20;
constexpr int kLaterSegment = 10 << 20;
constexpr uint16_t kFieldId = 0x0101;

void write_package(ZephFlowWriter& writer, const char* field, uint16_t field_size) {
  ZephNode* root = writer.begin(0x2000);
  std::memcpy(root->add_field(kFieldId, field_size), field, field_size);
  writer.end();
}

// One package of one field written and read back per iteration, on one thread.
void BM_FlowWriteRead(benchmark::State& state) {
  const auto field_size = static_cast<uint16_t>(state.range(0));
  std::vector<char> field(field_size, 'x');
  ZephFlow flow(
      1, {.first_segment_size = kFirstSegment, .later_segment_size = kLaterSegment, .reuse = true, .name = "bench"});
  ZephFlowWriter writer(&flow, false);
  CachedFlow::Iterator reader(&flow, nullptr, nullptr);
  for (auto _ : state) {
    write_package(writer, field.data(), field_size);
    ZephNode::Header* root = ZephFlow::read_package(reader);
    ZephNode::Iterator fields(root);
    benchmark::DoNotOptimize(fields.next());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (field_size + 24));
}

// The writer on the benchmark thread, the reader polling on another one:
// each iteration writes a batch and waits until the reader has read it.
void BM_FlowWriteReadAcrossThreads(benchmark::State& state) {
  constexpr int kBatch = 1000;
  const auto field_size = static_cast<uint16_t>(state.range(0));
  std::vector<char> field(field_size, 'x');
  ZephFlow flow(
      1, {.first_segment_size = kFirstSegment, .later_segment_size = kLaterSegment, .reuse = true, .name = "bench"});
  ZephFlowWriter writer(&flow, false);
  std::atomic<int64_t> read_count{0};
  std::atomic<bool> stop{false};
  std::thread reader_thread([&] {
    CachedFlow::Iterator reader(&flow, nullptr, nullptr);
    while (!stop.load(std::memory_order_relaxed)) {
      if (ZephNode::Header* root = ZephFlow::read_package(reader)) {
        benchmark::DoNotOptimize(root);
        read_count.fetch_add(1, std::memory_order_release);
      }
    }
  });
  int64_t written = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) write_package(writer, field.data(), field_size);
    written += kBatch;
    while (read_count.load(std::memory_order_acquire) < written) {
    }
  }
  stop = true;
  reader_thread.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * (field_size + 24));
}

// Reference: the same package bytes copied into a buffer and out again.
void BM_MemcpyPackage(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0)) + 24;
  constexpr int kSlots = 4096;
  std::vector<char> package(size, 'x');
  std::vector<char> ring(static_cast<size_t>(size) * kSlots);
  std::vector<char> out(size);
  int slot = 0;
  for (auto _ : state) {
    char* place = ring.data() + static_cast<size_t>(slot) * size;
    std::memcpy(place, package.data(), size);
    std::memcpy(out.data(), place, size);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    slot = (slot + 1) % kSlots;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * size);
}

}  // namespace

BENCHMARK(BM_FlowWriteRead)->Arg(200)->Arg(1000);
BENCHMARK(BM_FlowWriteReadAcrossThreads)->Arg(200)->UseRealTime();
BENCHMARK(BM_MemcpyPackage)->Arg(200)->Arg(1000);
BENCHMARK(BM_ScrambleInPlace)->Arg(216)->Arg(4096);
BENCHMARK(BM_ScrambleIntoSendBuffer)->Arg(216)->Arg(4096);
BENCHMARK(BM_MemcpyBody)->Arg(216)->Arg(4096);
