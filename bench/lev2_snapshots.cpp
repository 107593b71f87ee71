// Order-book packages merged into the stored snapshots and delivered to a callback object, per
// second: the TCP road of the level-2 API object after the client has checked the package (base
// field, best price, update, bid volumes over 1000 securities), directly and through the dispatch
// flow and thread.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "level2api/VeloZephLev2MdApiImpl.h"
#include "zeph/zephcodec.h"

using namespace VELOLEV2API;

namespace {

class CountingSpi : public CVeloZephLev2MdSpi {
 public:
  void OnRtnMarketData(CVeloZephLev2MarketDataField* md, int, int* bids, int, int*) override {
    sum += md->DataTimeStamp + (bids != nullptr ? bids[0] : 0);
    count.fetch_add(1, std::memory_order_release);
  }
  std::atomic<long> count{0};
  long sum = 0;
};

// One order-book package per security, in wire form.
std::vector<std::vector<char>> make_packages(int securities) {
  std::vector<std::vector<char>> out;
  for (int i = 0; i < securities; ++i) {
    std::vector<char> buf(8 + 4096);
    auto* header = reinterpret_cast<VeloBase::ZephPackage::Header*>(buf.data());
    header->body_length = 4096;
    header->flow_id = 1;
    header->sequence_no = 1;
    VeloBase::ZephPackage writer;
    writer.attach(buf.data());
    VeloBase::ZephNode* root = writer.begin(0x430C);
    wire::ZephLev2MarketDataBaseField base{};
    std::snprintf(base.SecurityID, sizeof(base.SecurityID), "%06d", 600000 + i);
    base.ExchangeID = '1';
    base.DataTimeStamp = 93000000 + i;
    std::memcpy(root->add_field(base.kFieldId, sizeof(base)), &base, sizeof(base));
    wire::ZephMarketDataBestPriceField best{};
    best.BidPrice1 = 10 + i;
    std::memcpy(root->add_field(best.kFieldId, sizeof(best)), &best, sizeof(best));
    wire::ZephLev2MarketDataUpdateField update{};
    update.LastPrice = 10.5 + i;
    std::memcpy(root->add_field(update.kFieldId, sizeof(update)), &update, sizeof(update));
    wire::ZephLev2BidPriceOrderVolumesField bids{};
    bids.NumBidOrder = 10;
    std::memcpy(root->add_field(bids.kFieldId, sizeof(bids)), &bids, sizeof(bids));
    buf.resize(static_cast<std::size_t>(writer.end()));
    out.push_back(std::move(buf));
  }
  return out;
}

void run(benchmark::State& state, bool dispatch) {
  auto packages = make_packages(1000);
  auto* api = static_cast<CVeloZephLev2MdApiImpl*>(CVeloZephLev2MdApi::CreateZephLev2MdApi('0', dispatch));
  CountingSpi spi;
  api->RegisterSpi(&spi);
  api->Init();  // no front: only the dispatch thread, with the option
  long sent = 0;
  std::size_t k = 0;
  for (auto _ : state) {
    const auto& p = packages[k];
    k = (k + 1) % packages.size();
    api->OnPush(0x430C, reinterpret_cast<const VeloBase::ZephNode::Header*>(p.data() + 8));
    ++sent;
  }
  while (spi.count.load(std::memory_order_acquire) < sent) {
  }
  state.SetItemsProcessed(sent);
  benchmark::DoNotOptimize(spi.sum);
  api->Release();
}

void BM_SnapshotsMergedAndDeliveredDirectly(benchmark::State& state) { run(state, false); }
void BM_SnapshotsMergedAndDeliveredThroughDispatch(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(BM_SnapshotsMergedAndDeliveredDirectly);
BENCHMARK(BM_SnapshotsMergedAndDeliveredThroughDispatch);
