// Level-1 market data merged per second: a push package of partial fields (base, last match,
// best price) decoded, merged into its security's snapshot and delivered as a whole record to
// the callback object; beside it a plain copy of the same whole record (the snapshot's 464
// bytes) per update, the floor a merge is measured against, and the member-by-member delivery
// copy alone. 64 securities in turn, so every
// merge hashes its key and finds an existing snapshot.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "level1api/lev1_copy.h"
#include "level1api/lev1_dispatch.h"
#include "level1api/lev1_wire_meta.h"
#include "zeph/zephcodec.h"

using namespace VELOLEV1API;

namespace {

constexpr int kSecurities = 64;

template <class W>
void put_leaf(std::vector<unsigned char>& body, const W& w) {
  const std::uint16_t tag = wire::FieldMeta<W>::info.id, length = sizeof(W);
  const unsigned char header[8] = {0, 1, static_cast<unsigned char>(tag & 0xff), static_cast<unsigned char>(tag >> 8),
                                   static_cast<unsigned char>(length & 0xff), static_cast<unsigned char>(length >> 8),
                                   static_cast<unsigned char>(length & 0xff), static_cast<unsigned char>(length >> 8)};
  body.insert(body.end(), header, header + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(&w);
  body.insert(body.end(), p, p + sizeof(W));
}

// One 0x3004 package per security: its bytes, header included.
std::vector<std::vector<unsigned char>> partial_packages() {
  std::vector<std::vector<unsigned char>> out;
  for (int i = 0; i < kSecurities; ++i) {
    wire::ZephMarketDataBaseField base{};
    base.ExchangeID = '1';
    std::snprintf(base.SecurityID, sizeof base.SecurityID, "%06d", 600000 + i);
    std::strcpy(base.SecurityName, "NAME");
    wire::ZephMarketDataLastMatchField last{};
    last.LastPrice = 10.0 + i, last.Volume = 1000 + i;
    wire::ZephMarketDataBestPriceField best{};
    best.BidPrice1 = 9.99 + i, best.AskPrice1 = 10.01 + i;
    std::vector<unsigned char> leaves;
    put_leaf(leaves, base);
    put_leaf(leaves, last);
    put_leaf(leaves, best);
    std::vector<unsigned char> p(16);
    const std::uint16_t body = static_cast<std::uint16_t>(8 + leaves.size()), root = static_cast<std::uint16_t>(leaves.size());
    p[0] = body & 0xff, p[1] = body >> 8, p[2] = 1, p[4] = 1;
    p[8] = 0, p[9] = 0, p[10] = 0x04, p[11] = 0x30, p[12] = root & 0xff, p[13] = root >> 8, p[14] = p[12], p[15] = p[13];
    p.insert(p.end(), leaves.begin(), leaves.end());
    out.push_back(std::move(p));
  }
  return out;
}

void BM_MergedUpdate(benchmark::State& state) {
  const auto packages = partial_packages();
  std::vector<const VeloBase::ZephNode::Header*> roots;
  for (const auto& p : packages) roots.push_back(VeloBase::zeph_package_root(p.data(), p.size()));
  CVeloZephXMdSpi spi;  // the default callbacks: the delivery is built and handed over
  Lev1Snapshots snapshots;
  for (const auto* root : roots) lev1_dispatch(Lev1Flow::MarketData, root, &spi, snapshots, nullptr);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lev1_dispatch(Lev1Flow::MarketData, roots[i], &spi, snapshots, nullptr));
    i = (i + 1) % roots.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MergedUpdate);

void BM_PlainRecordCopy(benchmark::State& state) {
  std::vector<wire::ZephMarketDataField> records(kSecurities), copies(kSecurities);
  for (int k = 0; k < kSecurities; ++k) records[k].LastPrice = k;
  std::size_t i = 0;
  for (auto _ : state) {
    std::memcpy(&copies[i], &records[i], sizeof(wire::ZephMarketDataField));
    benchmark::ClobberMemory();
    i = (i + 1) % records.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainRecordCopy);

// The delivery alone: the API record built member by member from the snapshot, every text cut
// to its width (what each merged update hands to the callback).
void BM_DeliveryCopy(benchmark::State& state) {
  std::vector<wire::ZephMarketDataField> records(kSecurities);
  for (int k = 0; k < kSecurities; ++k) {
    std::snprintf(records[k].SecurityID, sizeof records[k].SecurityID, "%06d", 600000 + k);
    std::strcpy(records[k].SecurityName, "NAME");
  }
  CVeloZephMarketDataField out;
  std::size_t i = 0;
  for (auto _ : state) {
    to_api(out, records[i]);
    benchmark::DoNotOptimize(&out);
    benchmark::ClobberMemory();
    i = (i + 1) % records.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeliveryCopy);

}  // namespace
