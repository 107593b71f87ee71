// Level-2 datagrams parsed per second: each datagram's records checked and copied out into
// their structures (and the volume lists into arrays of 50), beside a plain memcpy of the
// same datagram bytes. Two mixes: market-data packets (the snapshot and two 10-volume lists,
// 3 records, 708 bytes) and single-record transactions (116 bytes).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "level2api/lev2_datagram.h"

using namespace VELOLEV2API;

namespace {

// Both builders fill this many datagrams and the timed loops index up to it, so one benchmark
// iteration means 64 datagrams, not one.
constexpr int kBatch = 64;

// Datagram i occupies lengths[i] bytes starting at bytes[offsets[i]]. Offsets are stored rather
// than pointers because bytes reallocates as it grows.
struct Batch {
  std::vector<std::uint8_t> bytes;  // the datagrams back to back
  std::vector<std::size_t> offsets, lengths;
  // Total over the whole batch: 64 * 3 = 192 for market data, 64 for transactions.
  int records = 0;
};

Batch market_data_batch() {
  Batch b;
  for (int i = 0; i < kBatch; ++i) {
    CVeloZephLev2MarketDataField md{};
    std::snprintf(md.SecurityID, sizeof md.SecurityID, "%06d", 600000 + i);
    md.ExchangeID = '1';
    md.LastPrice = 10.0 + i;
    // Element 0 holds the number of volumes and elements 1 to 10 the volumes themselves; for i = 3
    // they run from 103 to 1003.
    std::int32_t list[11] = {10};
    for (int v = 1; v <= 10; ++v) list[v] = 100 * v + i;
    UDPMDPacket p;
    p.set_type(kLev2MarketData);
    p.add_record(&md, sizeof md);
    p.add_record(list, sizeof list);
    // The same list goes in twice, so both volume lists of a datagram carry equal values.
    p.add_record(list, sizeof list);
    p.finish();
    // Taken before the insert below, while the size of bytes is still the start of this datagram.
    b.offsets.push_back(b.bytes.size());
    b.lengths.push_back(static_cast<std::size_t>(p.length()));
    b.bytes.insert(b.bytes.end(), p.data(), p.data() + p.length());
    b.records += 3;
  }
  return b;
}

Batch transaction_batch() {
  Batch b;
  for (int i = 0; i < kBatch; ++i) {
    CVeloZephLev2TransactionField t{};
    t.ExchangeID = '2';
    std::snprintf(t.SecurityID, sizeof t.SecurityID, "%06d", i);
    t.TradeVolume = 100 + i;
    // This datagram is assembled by hand: four leading bytes, then the raw structure, which gives
    // the length 4 + sizeof t.
    const std::uint8_t type[4] = {0x03, 0x00, 0x00, 0x07};
    b.offsets.push_back(b.bytes.size());
    b.lengths.push_back(4 + sizeof t);
    b.bytes.insert(b.bytes.end(), type, type + 4);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&t);
    b.bytes.insert(b.bytes.end(), raw, raw + sizeof t);
    b.records += 1;
  }
  return b;
}

void report(benchmark::State& state, const Batch& b) {
  // Widened before multiplying so that long runs do not overflow int. Items are records, so a
  // market-data datagram counts three times here but once in datagrams/s.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * b.records);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(b.bytes.size()));
  state.counters["datagrams/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
}

void BM_ParseMarketData(benchmark::State& state) {
  const Batch b = market_data_batch();
  CVeloZephLev2MarketDataField md;
  std::int32_t bid[50], ask[50];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      Lev2Datagram d;
      if (parse_lev2_datagram(b.bytes.data() + b.offsets[i], b.lengths[i], d) != Lev2DatagramKind::MarketData)
        state.SkipWithError("not parsed");
      read_record(d.record, md);
      // The 50 is the capacity of the target array; these datagrams fill only 10 of its entries.
      if (d.has_bid) d.bid.copy_to(bid, 50);
      if (d.has_ask) d.ask.copy_to(ask, 50);
      // Marks the copied results as used, otherwise the compiler could drop the copies being
      // timed.
      benchmark::DoNotOptimize(md);
      benchmark::DoNotOptimize(bid);
      benchmark::DoNotOptimize(ask);
    }
    benchmark::ClobberMemory();
  }
  report(state, b);
}

void BM_ParseTransaction(benchmark::State& state) {
  const Batch b = transaction_batch();
  CVeloZephLev2TransactionField t;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      Lev2Datagram d;
      if (parse_lev2_datagram(b.bytes.data() + b.offsets[i], b.lengths[i], d) != Lev2DatagramKind::Single)
        state.SkipWithError("not parsed");
      read_record(d.record, t);
      benchmark::DoNotOptimize(t);
    }
    benchmark::ClobberMemory();
  }
  report(state, b);
}

// The same datagram bytes, copied one datagram at a time.
void memcpy_batch(benchmark::State& state, const Batch& b) {
  // Larger than either kind of datagram (708 and 116 bytes). Each copy overwrites the previous
  // one, so the destination stays in cache.
  std::vector<std::uint8_t> out(2048);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      std::memcpy(out.data(), b.bytes.data() + b.offsets[i], b.lengths[i]);
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::ClobberMemory();
  }
  report(state, b);
}

// The batch is built as an argument, before the timed loop starts, and lives until the call
// returns.
void BM_MemcpyMarketData(benchmark::State& state) { memcpy_batch(state, market_data_batch()); }
void BM_MemcpyTransaction(benchmark::State& state) { memcpy_batch(state, transaction_batch()); }

BENCHMARK(BM_ParseMarketData);
BENCHMARK(BM_MemcpyMarketData);
BENCHMARK(BM_ParseTransaction);
BENCHMARK(BM_MemcpyTransaction);

}  // namespace
