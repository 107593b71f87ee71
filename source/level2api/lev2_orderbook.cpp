/*
 * Keeps the latest level-2 snapshot of each security and updates it from the field tree of a
 * package. merge walks the leaves once, noting the last usable one of each kind, and builds a work
 * record that serves both as lookup key and as first stored record. With a base field the package
 * is an update laid over the stored snapshot; a full field alone replaces it. Callers get a
 * pointer to the stored record, which later merges of that security change in place.
 */
#include "level2api/lev2_orderbook.h"

#include <cstring>

#include "level2api/lev2_copy.h"
#include "level2api/security_key.h"
#include "zeph/zephcodec.h"

namespace VELOLEV2API {

namespace {

// The pieces that the base field merges, each copied member by member into the snapshot.
#define VELO_L2_MERGED_PIECES(X)                                                                    \
  X(ZephLev2MarketDataStaticField) X(ZephLev2MarketDataTradeField) X(ZephLev2MarketDataBidOrderField) \
  X(ZephLev2MarketDataAskOrderField) X(ZephLev2MarketDataUpdateField) X(ZephMarketDataBestPriceField) \
  X(ZephMarketDataAsk23Field) X(ZephMarketDataBid23Field) X(ZephMarketDataAsk45Field)               \
  X(ZephMarketDataBid45Field) X(ZephMarketDataAsk67Field) X(ZephMarketDataBid67Field)               \
  X(ZephMarketDataAsk89Field) X(ZephMarketDataBid89Field) X(ZephMarketDataAskBid10Field)            \
  X(ZephLev2AppendInfoField) X(ZephLev2AppendInfo2Field)

// The last leaf of each piece in one package.
struct Found {
// The slots point into the package, so they are good only while its memory is.
#define VELO_L2_FOUND_SLOT(P) const char* P = nullptr;
  VELO_L2_MERGED_PIECES(VELO_L2_FOUND_SLOT)
#undef VELO_L2_FOUND_SLOT
  const char* base = nullptr;
  const char* full = nullptr;
  const char* bid = nullptr;
  const char* ask = nullptr;
};

// A leaf shorter than the structure is skipped and leaves an earlier find in place; a longer one
// is taken and its extra bytes are ignored. load depends on this length check.
template <class F>
void take(const VeloBase::ZephLeaf& leaf, const char*& slot) {
  if (leaf.tag == F::kFieldId && leaf.length >= sizeof(F)) slot = leaf.data;
}

// Copying avoids reading a structure at an address that may not be aligned for it.
template <class F>
F load(const char* data) {
  F out;
  std::memcpy(&out, data, sizeof(F));
  return out;
}

void copy_full(const char* data, Lev2Snapshot& to) {
  const auto from = load<wire::ZephLev2MarketDataField>(data);
  VELO_MEMBERS_CVeloZephLev2MarketDataField(S, VELO_L2_COPY, VELO_L2_COPY)
}

void copy_base(const char* data, Lev2Snapshot& to) {
  const auto from = load<wire::ZephLev2MarketDataBaseField>(data);
  VELO_L2_PIECE_ZephLev2MarketDataBaseField(S, VELO_L2_COPY, VELO_L2_COPY)
}

// The sides are independent: one that is missing from the package keeps the count and volumes the
// snapshot already has.
void copy_volumes(const Found& found, Lev2Snapshot& to) {
  if (found.bid != nullptr) {
    const auto from = load<wire::ZephLev2BidPriceOrderVolumesField>(found.bid);
    to.NumBidOrder = from.NumBidOrder;
    std::memcpy(to.BidOrderVolumes, from.BidOrderVolumes, sizeof(to.BidOrderVolumes));
  }
  if (found.ask != nullptr) {
    const auto from = load<wire::ZephLev2AskPriceOrderVolumesField>(found.ask);
    to.NumAskOrder = from.NumAskOrder;
    std::memcpy(to.AskOrderVolumes, from.AskOrderVolumes, sizeof(to.AskOrderVolumes));
  }
}

}  // namespace

Lev2OrderBook::Lev2OrderBook()
    : m_snapshots(hashSecurityKey, compareSecurityKey, kBucketHint, sizeof(Lev2Snapshot), 0, 0, nullptr) {}

Lev2OrderBook::~Lev2OrderBook() = default;

const Lev2Snapshot* Lev2OrderBook::find(char exchange_id, const char* security_id) const {
  // Only the exchange and the code are filled in, so the hash and comparison functions must depend
  // on nothing else.
  Lev2Snapshot key;
  VeloBase::zero_record(key);
  key.ExchangeID = exchange_id;
  VeloBase::zeph_copy_cstr(key.SecurityID, security_id);
  return static_cast<const Lev2Snapshot*>(m_snapshots.find(&key));
}

const Lev2Snapshot* Lev2OrderBook::merge(const VeloBase::ZephNode::Header* root) {
  Found found;
  VeloBase::ZephLeafWalker walker(root);
  VeloBase::ZephLeaf leaf;
  while (walker.next(leaf)) {
    switch (leaf.tag) {
#define VELO_L2_TAKE_PIECE(P) \
  case wire::P::kFieldId:     \
    take<wire::P>(leaf, found.P); \
    break;
      VELO_L2_MERGED_PIECES(VELO_L2_TAKE_PIECE)
#undef VELO_L2_TAKE_PIECE
      case wire::ZephLev2MarketDataBaseField::kFieldId:
        take<wire::ZephLev2MarketDataBaseField>(leaf, found.base);
        break;
      case wire::ZephLev2MarketDataField::kFieldId:
        take<wire::ZephLev2MarketDataField>(leaf, found.full);
        break;
      case wire::ZephLev2BidPriceOrderVolumesField::kFieldId:
        take<wire::ZephLev2BidPriceOrderVolumesField>(leaf, found.bid);
        break;
      case wire::ZephLev2AskPriceOrderVolumesField::kFieldId:
        take<wire::ZephLev2AskPriceOrderVolumesField>(leaf, found.ask);
        break;
      default:
        break;
    }
  }
  // Without either field there is no key, so the other pieces are dropped and nothing stored
  // changes.
  if (found.base == nullptr && found.full == nullptr) return nullptr;

  // The work record: the full record when there is one, and the key.
  Lev2Snapshot work;
  VeloBase::zero_record(work);
  // Both copies have to precede the lookup because they supply the key. The base field comes
  // second and wins where both carry a member.
  if (found.full != nullptr) copy_full(found.full, work);
  if (found.base != nullptr) copy_base(found.base, work);
  auto* stored = static_cast<Lev2Snapshot*>(m_snapshots.find(&work));

  if (found.base != nullptr) {
    Lev2Snapshot& to = stored != nullptr ? *stored : work;
    // The stored snapshot has not seen the full field yet, only work has. The order full, base,
    // pieces lets the later copy win for shared members.
    if (stored != nullptr && found.full != nullptr) copy_full(found.full, to);
    copy_base(found.base, to);
#define VELO_L2_APPLY_PIECE(P)                                  \
  if (found.P != nullptr) {                                     \
    const auto from = load<wire::P>(found.P);                   \
    VELO_L2_PIECE_##P(S, VELO_L2_COPY, VELO_L2_COPY)            \
  }
    VELO_L2_MERGED_PIECES(VELO_L2_APPLY_PIECE)
#undef VELO_L2_APPLY_PIECE
    copy_volumes(found, to);
    if (stored != nullptr) return stored;
  } else {
    // A full record without base field replaces what is stored.
    copy_volumes(found, work);
    if (stored != nullptr) {
      // The whole record is overwritten, so volume lists missing from this package become zero.
      // The key is equal to the stored one, so the record stays findable.
      std::memcpy(static_cast<void*>(stored), &work, sizeof(work));
      return stored;
    }
  }
  m_snapshots.insert(&work, nullptr);
  // Reached only for a security not stored before, so updates and replacements do not count.
  ++m_size;
  // work ends with this call, so the stored record is looked up again for the returned pointer.
  return static_cast<const Lev2Snapshot*>(m_snapshots.find(&work));
}

}  // namespace VELOLEV2API
