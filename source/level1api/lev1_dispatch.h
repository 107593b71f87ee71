#pragma once
// The answer side of the level-1 API: one package read from a session's flow, turned into a
// callback of CVeloZephXMdSpi. The table is the message list itself (data/messages.def): an
// Answer or LocalAnswer calls On<Name>(record, result[, request id]), a Mirror
// On<Name>(record or null, result, request id, last), a Push On<Name>(record), and a
// MergedPush is merged into its snapshot store (data/merge_kinds.def) and delivers the whole
// merged record. Which ids a flow may carry: the market-data flow every id below 0xA000; the
// derive flow 0xA001, 0xA003, 0xA004, 0xA006, 0xA008, 0xA009; the derive multicast flow
// 0xA001, 0xA003, 0xA004. Any other id is skipped.
//
// Nothing received is trusted: every leaf used must lie in place inside the package, carry
// the field id its position calls for (a merged push: one of its kind's ids) and be at least
// as long as that field; otherwise the package is dropped whole, with no callback and no
// snapshot changed. Texts are handed out with at most N - 1 characters.
//
// Threads: the API reactor's thread only; the stores are not locked.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "datastruct/map.h"
#include "level1api/VeloZephXMdApi.h"
#include "level1api/lev1_wire_fields.h"
#include "zeph/zephpackage.h"

namespace VELOLEV1API {

// The flow a package was read from.
enum class Lev1Flow : std::uint8_t { MarketData, Derive, DeriveMulticast };

enum class Lev1DecodeResult : std::uint8_t {
  Delivered,  // decoded (the callback made when there is a callback object)
  Unknown,    // no row for this id on this flow
  Malformed,  // a leaf missing, too short, of another id or not in place; or no key
};

// The text "%c_%s" of an exchange character and at most 30 characters of a code. An exchange
// of NUL is written '\x01', so that such codes keep keys of their own.
void subscription_key(char (&key)[64], char exchange, const char* code, std::size_t code_size);

// Per-security snapshots of one kind, keyed by subscription key; a record is created
// zero-filled on the first package of its key and lives until the store is destroyed.
template <class Record>
class SnapshotStore {
 public:
  static constexpr unsigned kBucketHint = 40960;
  static constexpr int kKeySize = 64;
  SnapshotStore() : m_map(VeloBase::VT_STRING, kBucketHint, kKeySize, 0, 0, nullptr) {}
  ~SnapshotStore() {
    VeloBase::Map::Iterator it(&m_map, nullptr, false);
    while (void* value = it.next()) delete static_cast<Record*>(value);
    m_map.clear();
  }
  SnapshotStore(const SnapshotStore&) = delete;
  SnapshotStore& operator=(const SnapshotStore&) = delete;

  Record* find(const char* key) const { return static_cast<Record*>(m_map.find(key)); }
  Record& find_or_insert(const char* key) {
    if (Record* found = find(key)) return *found;
    auto* record = new Record();  // value-initialised: zero-filled
    m_map.insert(key, record);
    ++m_count;
    return *record;
  }
  int count() const { return m_count; }

 private:
  VeloBase::Map m_map;
  int m_count = 0;
};

// The three stores: market data (0x3004 and 0x8004 share it), rapid data, funds flow.
struct Lev1Snapshots {
  SnapshotStore<wire::ZephMarketDataField> market_data;
  SnapshotStore<wire::ZephRapidMarketDataField> rapid;
  SnapshotStore<wire::ZephFundsFlowMarketDataField> funds_flow;
};

// What the API object does itself when a login answer with ErrorID 0 arrives: called before
// OnRspUserLogin, whether or not a callback object is registered.
class Lev1DispatchHooks {
 public:
  virtual ~Lev1DispatchHooks() = default;
  virtual void on_login_succeeded() = 0;
};

// One package of a flow, by its root node (null: Malformed).
Lev1DecodeResult lev1_dispatch(Lev1Flow flow, const VeloBase::ZephNode::Header* root, CVeloZephXMdSpi* spi,
                               Lev1Snapshots& snapshots, Lev1DispatchHooks* hooks);
// The same for a whole package given as bytes (header included), checked first.
Lev1DecodeResult lev1_dispatch_bytes(Lev1Flow flow, const void* package, std::size_t size, CVeloZephXMdSpi* spi,
                                     Lev1Snapshots& snapshots, Lev1DispatchHooks* hooks);

}  // namespace VELOLEV1API
