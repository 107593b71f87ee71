// Fuzz target: one datagram of the level-2 feeds (unicast or multicast), as parse_lev2_datagram
// reads it, then the reading the feeds do with its result: the record copied into its
// structure and the volume lists copied into arrays of 50.
//
// Input: the datagram's bytes, whole. The datagram is copied into a buffer of exactly its
// length, so that a read past it is a finding.
//
// Promises checked: whatever is accepted lies inside the datagram: the main record (at offset
// 4, at least its structure's size) and every volume of a list (count not negative); a market-
// data kind carries the structure of its type; a list is present only with a record before it;
// and a datagram of the unicast size copied into a UDPMDPacket reads back the same records.
// Build: velo_fuzz_target(fuzz_lev2_datagram lev2_datagram_fuzz.cpp), linked with level2api.

#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "level2api/lev2_datagram.h"

using namespace VELOLEV2API;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(bytes.get(), data, size);
  const std::uint8_t* begin = bytes.get();
  const std::uint8_t* end = begin + size;

  Lev2Datagram d;
  const Lev2DatagramKind kind = parse_lev2_datagram(begin, size, d);
  FUZZ_CHECK(kind == d.kind, "the kind returned is the kind recorded");
  FUZZ_CHECK(d.type == datagram_type(begin, size), "the type is the datagram's first four bytes, big-endian");
  if (kind == Lev2DatagramKind::Ignored || kind == Lev2DatagramKind::RegistrationAck) {
    FUZZ_CHECK(d.record == nullptr && !d.has_bid && !d.has_ask, "nothing is read from an ignored datagram");
    return 0;
  }
  FUZZ_CHECK(d.record == begin + 4 && d.record + d.record_size <= end, "the main record lies inside the datagram");
  if (kind == Lev2DatagramKind::MarketData) {
    FUZZ_CHECK(d.record_size == sizeof(CVeloZephLev2MarketDataField), "market data carries its snapshot");
    CVeloZephLev2MarketDataField md;
    read_record(d.record, md);
  } else if (kind == Lev2DatagramKind::PHMarketData) {
    FUZZ_CHECK(d.record_size == sizeof(CVeloZephLev2PHMarketDataField), "post-close data carries its record");
    CVeloZephLev2PHMarketDataField ph;
    read_record(d.record, ph);
  } else {
    FUZZ_CHECK(!d.has_bid && !d.has_ask, "a single record has no lists");
  }
  for (const Lev2VolumeList* list : {d.has_bid ? &d.bid : nullptr, d.has_ask ? &d.ask : nullptr}) {
    if (list == nullptr) continue;
    FUZZ_CHECK(list->count >= 0, "a list's count is not negative");
    FUZZ_CHECK(list->volumes >= d.record + d.record_size &&
                   list->volumes + 4 * static_cast<std::int64_t>(list->count) <= end,
               "every volume of a list lies inside the datagram");
    std::int32_t volumes[50];
    const int copied = list->copy_to(volumes, 50);
    FUZZ_CHECK(copied >= 0 && copied <= 50 && copied <= list->count, "at most 50 volumes are taken");
  }
  if (size <= UDPMDPacket::kMaxLength) {
    // The unicast feed's copy of the same bytes reads the same records.
    UDPMDPacket copy(data, static_cast<int>(size), false);
    Lev2Datagram again;
    parse_lev2_datagram(copy.data(), static_cast<std::size_t>(copy.length()), again);
    FUZZ_CHECK(again.kind == kind && again.has_bid == d.has_bid && again.has_ask == d.has_ask &&
                   again.record_size == d.record_size && again.bid.count == d.bid.count &&
                   again.ask.count == d.ask.count,
               "a copied datagram reads as the original");
  }
  return 0;
}
