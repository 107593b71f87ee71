// Throughput of the Zeph package path: body scrambling in bytes per second,
// each beside a plain memcpy of the same bytes as the reference.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "zeph/zephpackage.h"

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

}  // namespace

BENCHMARK(BM_ScrambleInPlace)->Arg(216)->Arg(4096);
BENCHMARK(BM_ScrambleIntoSendBuffer)->Arg(216)->Arg(4096);
BENCHMARK(BM_MemcpyBody)->Arg(216)->Arg(4096);
