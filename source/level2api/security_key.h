#pragma once
// The key of a stored level-2 snapshot: its ExchangeID and SecurityID, read from a record laid
// out as CVeloZephLev2MarketDataField (SecurityID at 0, 31 bytes; ExchangeID at 31). A map of
// snapshots hashes and compares whole records with these two (MapHash and MapCompare).
// SecurityID is read up to its first NUL and never past its 31 bytes, so a code that fills
// the array makes the same key whatever follows it in the record.

#include <cstdint>

namespace VELOLEV2API {

// The hash of the text ExchangeID followed by SecurityID (empty when ExchangeID is NUL).
std::uint32_t hashSecurityKey(const void* record);
// ExchangeID as signed characters first, then SecurityID bytes unsigned: -1, 0 or 1.
int compareSecurityKey(const void* stored, const void* key);

}  // namespace VELOLEV2API
