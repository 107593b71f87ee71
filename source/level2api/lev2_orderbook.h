#pragma once
// The order books of the TCP feed: one stored snapshot per security (ExchangeID and SecurityID),
// laid out as the whole-record wire field (the 608 bytes of the market-data members, then the bid
// and the ask order-volume lists), into which every order-book package is merged.
//
// A package carries the full record, or the base field (the key and the time stamp) with any of
// the other pieces, or both. The base field merges the pieces into the stored snapshot (a new
// security starts from zero); without it the pieces are not used. The volume lists are taken
// whatever the target, and kept until a later list replaces them. A package with neither base
// field nor full record changes nothing. When a package carries the full record and the base
// field for a security already stored, the full record is taken first and the pieces applied
// over it, as for a new security: its values are never dropped for the older snapshot's. A leaf
// shorter than its field is not read.
//
// Threads: one book belongs to one thread (the TCP session's).

#include <cstdint>

#include "datastruct/map.h"
#include "level2api/lev2_wire_fields.h"
#include "zeph/zephpackage.h"

namespace VELOLEV2API {

using Lev2Snapshot = wire::ZephLev2WholeMarketDataField;

class Lev2OrderBook {
 public:
  static constexpr unsigned kBucketHint = 40960;

  Lev2OrderBook();
  ~Lev2OrderBook();
  Lev2OrderBook(const Lev2OrderBook&) = delete;
  Lev2OrderBook& operator=(const Lev2OrderBook&) = delete;

  // Merges one order-book package (its root, leaves checked) and returns the security's current
  // snapshot, or null when the package names no security. The snapshot stays valid (and is
  // changed by later merges) while the book lives.
  const Lev2Snapshot* merge(const VeloBase::ZephNode::Header* root);

  const Lev2Snapshot* find(char exchange_id, const char* security_id) const;
  int size() const { return m_size; }

 private:
  VeloBase::Map m_snapshots;
  int m_size = 0;
};

}  // namespace VELOLEV2API
