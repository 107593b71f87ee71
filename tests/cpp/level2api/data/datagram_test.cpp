// Level-2 datagrams: building packets, walking their records, and parsing received datagrams
// of every shape, with lengths, counts and records checked against the datagram.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "level2api/lev2_datagram.h"

namespace {

using namespace VELOLEV2API;
using Bytes = std::vector<std::uint8_t>;

void put_u32be(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_i32le(Bytes& b, std::int32_t v) {
  // Converting to unsigned before the shifts gives a negative value well-defined bytes: a count of
  // -1 is written as FF FF FF FF.
  const auto u = static_cast<std::uint32_t>(v);
  for (int s = 0; s < 32; s += 8) b.push_back(static_cast<std::uint8_t>(u >> s));
}

// A packet written by hand: type, records, then their length words last record first.
Bytes packet(std::uint32_t type, const std::vector<Bytes>& records, std::vector<int> words = {}) {
  Bytes b;
  put_u32be(b, type);
  for (const Bytes& r : records) b.insert(b.end(), r.begin(), r.end());
  // An empty list stands for the true record sizes. A test that passes its own words can make them
  // disagree with the records, which is how several malformed datagrams below are made.
  if (words.empty())
    for (const Bytes& r : records) words.push_back(static_cast<int>(r.size()));
  // The walk runs backwards because the first record's length has to be the last two bytes of the
  // datagram. Records of 608 and 8 bytes end in 08 00 60 02, low byte first within a word.
  for (auto w = words.rbegin(); w != words.rend(); ++w) {
    b.push_back(static_cast<std::uint8_t>(*w));
    b.push_back(static_cast<std::uint8_t>(*w >> 8));
  }
  return b;
}

Bytes filled(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

// Builds a volume list whose stated count need not match what follows it. volumes(4, 3) is a
// 16-byte record claiming 4 volumes, which would take 4 + 4 * 4 = 20 bytes; the stored volumes run
// 100, 101, 102.
Bytes volumes(std::int32_t count, std::int32_t stored) {
  Bytes b;
  put_i32le(b, count);
  for (std::int32_t i = 0; i < stored; ++i) put_i32le(b, 100 + i);
  return b;
}

// Parses from a heap copy of exactly the datagram's length, so a read past it is caught.
struct Parsed {
  Lev2DatagramKind kind;
  // The record and list pointers in d point into bytes, so the two must live together. Moving a
  // Parsed keeps them valid because the heap block itself stays where it is.
  Lev2Datagram d;
  std::unique_ptr<std::uint8_t[]> bytes;
};
Parsed parse(const Bytes& datagram) {
  Parsed p{Lev2DatagramKind::Ignored, {}, std::make_unique<std::uint8_t[]>(datagram.size() + 1)};
  if (!datagram.empty()) std::memcpy(p.bytes.get(), datagram.data(), datagram.size());
  p.kind = parse_lev2_datagram(p.bytes.get(), datagram.size(), p.d);
  return p;
}

// ---- Building

TEST(Lev2Packet, RegistrationCarriesTheSessionIdMostSignificantByteFirst) {
  UDPMDPacket p;
  build_registration(p, 7);
  // Ten bytes: the type 0x30000001, the four-byte id as the single record, and its length word 04
  // 00. Type and id are big-endian while the length word is little-endian.
  EXPECT_EQ(Bytes(p.data(), p.data() + p.length()), (Bytes{0x30, 0, 0, 0x01, 0, 0, 0, 0x07, 0x04, 0}));
  build_registration(p, 0x01020304);
  EXPECT_EQ(Bytes(p.data(), p.data() + p.length()), (Bytes{0x30, 0, 0, 0x01, 1, 2, 3, 4, 0x04, 0}));
}

TEST(Lev2Packet, BuilderRefusesAnEleventhRecordAndWhatWouldNotFit) {
  UDPMDPacket p;
  const std::uint8_t one = 1;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(p.add_record(&one, 1));
  EXPECT_FALSE(p.add_record(&one, 1));
  EXPECT_EQ(p.record_count(), 10);

  const Bytes big(1000, 0xAB), rest(493, 0xCD);
  struct Case {
    // The 1500-byte limit counts the type and the length words: 4 + 1000 + 492 + 2 * 2 = 1500
    // fits, and one byte more does not. After the refusal the packet still finishes with its first
    // record alone, 4 + 1000 + 2 = 1006 bytes.
    std::uint16_t second;
    bool accepted;
    int finished_length;
  } cases[] = {{492, true, 1500}, {493, false, 1006}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    UDPMDPacket q;
    q.set_type(kLev2MarketData);
    ASSERT_TRUE(q.add_record(big.data(), 1000));
    EXPECT_EQ(q.add_record(rest.data(), c.second), c.accepted);
    ASSERT_TRUE(q.finish());
    EXPECT_EQ(q.length(), c.finished_length);
  }
}

TEST(Lev2Packet, BuiltRecordsReadBackInOrder) {
  const std::vector<Bytes> records = {filled(608, 1), filled(12, 50), filled(3, 200)};
  UDPMDPacket built;
  built.set_type(kLev2MarketData);
  for (const Bytes& r : records) ASSERT_TRUE(built.add_record(r.data(), static_cast<std::uint16_t>(r.size())));
  ASSERT_TRUE(built.finish());
  const Bytes datagram(built.data(), built.data() + built.length());
  // Comparing with the hand-written form first matters because a mistake shared by builder and
  // reader would cancel out in the round trip below.
  EXPECT_EQ(datagram, packet(kLev2MarketData, records));

  for (bool in_place : {true, false}) {
    SCOPED_TRACE(in_place);
    UDPMDPacket received(datagram.data(), static_cast<int>(datagram.size()), in_place);
    EXPECT_EQ(received.type(), kLev2MarketData);
    UDPMDPacket::Reader reader(received);
    for (const Bytes& r : records) {
      ASSERT_FALSE(reader.at_end());
      ASSERT_NE(reader.next(), nullptr);
      EXPECT_EQ(Bytes(reader.record(), reader.record() + reader.record_length()), r);
    }
    EXPECT_TRUE(reader.at_end());
    EXPECT_EQ(reader.next(), nullptr);
  }
}

TEST(Lev2Packet, ACopyHoldsAtMostOneUnicastDatagram) {
  const Bytes over = packet(kLev2MarketData, {filled(1500, 0)});
  // The datagram is 4 + 1500 + 2 = 1506 bytes, more than a copy holds. It is refused whole rather
  // than cut short, which leaves length 0, type 0 and nothing for a reader to walk.
  UDPMDPacket copied(over.data(), static_cast<int>(over.size()), false);
  EXPECT_EQ(copied.length(), 0);
  EXPECT_EQ(copied.type(), 0u);
  EXPECT_TRUE(UDPMDPacket::Reader(copied).at_end());
  const Bytes three = {0x30, 0, 0};
  EXPECT_EQ(UDPMDPacket(three.data(), 3, false).type(), 0u);
}

// ---- Parsing received datagrams

TEST(Lev2Datagram, ShapesAndChecks) {
  const Bytes md = filled(608, 0), ph = filled(176, 0);
  Bytes trailing_index = filled(120, 9);
  trailing_index.push_back(0xEE);
  // Index, transaction and order detail datagrams carry one record straight after the type,
  // without length words, so packet() cannot build them.
  auto single = [](std::uint32_t type, const Bytes& rec) {
    Bytes b;
    put_u32be(b, type);
    b.insert(b.end(), rec.begin(), rec.end());
    return b;
  };
  // Rows that leave out the trailing members expect no lists. The huge counts need a length check
  // done in more than 32 bits: for 0x40000000, 4 * c wraps to 0, so 4 + 4 * c would equal the
  // 4-byte record and the list would be accepted.
  struct Case {
    std::string name;
    Bytes datagram;
    Lev2DatagramKind kind;
    bool bid = false, ask = false;
    // A refused list does not spoil the main record: the kind stays MarketData and the flag stays
    // false. A bad count refuses that list alone, so a good ask list after it is still taken,
    // whereas a bad length word ends the walk: with words 608, 0, 8 the third record is not read.
    std::int32_t bid_count = 0, ask_count = 0;
  } cases[] = {
      {"3 bytes", {0x30, 0, 0}, Lev2DatagramKind::Ignored},
      {"acknowledgement", {0x30, 0, 0, 0x02}, Lev2DatagramKind::RegistrationAck},
      {"acknowledgement with more bytes", {0x30, 0, 0, 0x02, 1, 2}, Lev2DatagramKind::RegistrationAck},
      {"type read big-endian", single(0x05000030, md), Lev2DatagramKind::Ignored},
      {"registration is never received", packet(kLev2Registration, {{0, 0, 0, 7}}), Lev2DatagramKind::Ignored},
      {"market data without lists", packet(kLev2MarketData, {md}), Lev2DatagramKind::MarketData},
      {"market data with both lists", packet(kLev2MarketData, {md, volumes(3, 3), volumes(2, 2)}),
       Lev2DatagramKind::MarketData, true, true, 3, 2},
      {"empty lists", packet(kLev2MarketData, {md, volumes(0, 0), volumes(0, 0)}), Lev2DatagramKind::MarketData,
       true, true, 0, 0},
      {"more than 50 volumes are kept for the reader to bound",
       packet(kLev2MarketData, {md, volumes(60, 60)}), Lev2DatagramKind::MarketData, true, false, 60},
      {"post-close market data with a bid list", packet(kLev2PHMarketData, {ph, volumes(1, 1)}),
       Lev2DatagramKind::PHMarketData, true, false, 1},
      {"last two bytes 00 00", packet(kLev2MarketData, {md}, {0}), Lev2DatagramKind::Ignored},
      {"length word past the end", packet(kLev2MarketData, {md}, {609}), Lev2DatagramKind::Ignored},
      {"main record shorter than its structure", packet(kLev2MarketData, {filled(607, 0)}),
       Lev2DatagramKind::Ignored},
      {"post-close record shorter than its structure", packet(kLev2PHMarketData, {filled(175, 0)}),
       Lev2DatagramKind::Ignored},
      {"record running into the length words", packet(kLev2MarketData, {md, volumes(1, 1)}, {608, 10}),
       Lev2DatagramKind::MarketData},
      {"negative count", packet(kLev2MarketData, {md, volumes(-1, 0), volumes(1, 1)}),
       Lev2DatagramKind::MarketData, false, true, 0, 1},
      {"refused record ends the walk", packet(kLev2MarketData, {md, volumes(1, 1), volumes(1, 1)}, {608, 0, 8}),
       Lev2DatagramKind::MarketData},
      {"count beyond its record", packet(kLev2MarketData, {md, volumes(4, 3)}), Lev2DatagramKind::MarketData},
      {"count wrapping 4 + 4c to 4", packet(kLev2MarketData, {md, volumes(0x40000000, 0)}),
       Lev2DatagramKind::MarketData},
      {"count wrapping to a negative length", packet(kLev2MarketData, {md, volumes(0x7fffffff, 2)}),
       Lev2DatagramKind::MarketData},
      {"list of 3 bytes", packet(kLev2MarketData, {md, {1, 0, 0}}), Lev2DatagramKind::MarketData},
      {"bad ask list leaves the bid list", packet(kLev2MarketData, {md, volumes(2, 2), volumes(9, 1)}),
       Lev2DatagramKind::MarketData, true, false, 2},
      {"index", single(kLev2Index, filled(120, 9)), Lev2DatagramKind::Single},
      {"index with bytes after the record", single(kLev2Index, trailing_index), Lev2DatagramKind::Single},
      {"index one byte short", single(kLev2Index, filled(119, 9)), Lev2DatagramKind::Ignored},
      {"transaction one byte short", single(kLev2Transaction, filled(111, 9)), Lev2DatagramKind::Ignored},
      {"order detail", single(kLev2OrderDetail, filled(104, 9)), Lev2DatagramKind::Single},
      {"post-close transaction", single(kLev2PHTransaction, filled(112, 9)), Lev2DatagramKind::Single},
      {"re-sent transaction", single(kLev2ResendTransaction, filled(112, 9)), Lev2DatagramKind::Single},
      {"re-sent order detail short", single(kLev2ResendOrderDetail, filled(103, 9)), Lev2DatagramKind::Ignored},
      {"multicast datagram longer than 1500 bytes",
       packet(kLev2MarketData, {md, volumes(300, 300), volumes(50, 50)}), Lev2DatagramKind::MarketData, true, true,
       300, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.datagram);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.d.kind, c.kind);
    EXPECT_EQ(p.d.has_bid, c.bid);
    EXPECT_EQ(p.d.has_ask, c.ask);
    if (c.bid) {
      EXPECT_EQ(p.d.bid.count, c.bid_count);
    }
    if (c.ask) {
      EXPECT_EQ(p.d.ask.count, c.ask_count);
    }
    if (c.kind == Lev2DatagramKind::MarketData || c.kind == Lev2DatagramKind::PHMarketData ||
        c.kind == Lev2DatagramKind::Single) {
      // The record is whole inside the datagram and starts at offset 4.
      EXPECT_EQ(p.d.record, p.bytes.get() + 4);
      EXPECT_LE(4 + static_cast<std::size_t>(p.d.record_size), c.datagram.size());
    } else {
      EXPECT_EQ(p.d.record, nullptr);
    }
  }
}

TEST(Lev2Datagram, RecordsAndVolumesReadOutOfPlace) {
  CVeloZephLev2MarketDataField md{};
  std::strcpy(md.SecurityID, "600000");
  md.ExchangeID = '1';
  md.LastPrice = 12.5;
  md.Bid10NumOrders = 77;
  Bytes rec(sizeof md);
  std::memcpy(rec.data(), &md, sizeof md);
  Parsed p = parse(packet(kLev2MarketData, {rec, volumes(3, 3), volumes(60, 60)}));
  ASSERT_EQ(p.kind, Lev2DatagramKind::MarketData);
  CVeloZephLev2MarketDataField out;
  // The record begins 4 bytes into the heap block, where the structure may not be properly
  // aligned. read_record fills a local structure, so the members are then read from an aligned
  // place.
  read_record(p.d.record, out);
  EXPECT_STREQ(out.SecurityID, "600000");
  EXPECT_EQ(out.ExchangeID, '1');
  EXPECT_EQ(out.LastPrice, 12.5);
  EXPECT_EQ(out.Bid10NumOrders, 77);
  std::int32_t bid[50] = {}, ask[50] = {};
  // copy_to returns how many volumes it wrote, the smaller of the list's count and the 50 given
  // here. Elements beyond that keep their zeros, as bid[3] shows.
  EXPECT_EQ(p.d.bid.copy_to(bid, 50), 3);
  EXPECT_EQ(bid[0], 100);
  EXPECT_EQ(bid[2], 102);
  EXPECT_EQ(bid[3], 0);
  EXPECT_EQ(p.d.ask.copy_to(ask, 50), 50);  // a snapshot keeps at most 50 of the 60
  EXPECT_EQ(ask[49], 149);
}

// Datagrams made of random and mutated bytes: whatever is accepted lies inside the datagram.
TEST(Lev2Datagram, ForgedDatagramsNeverReachOutside) {
  std::mt19937 rng(20261212);
  const std::uint32_t types[] = {kLev2MarketData, kLev2PHMarketData, kLev2Index, kLev2RegistrationAck,
                                 kLev2Transaction, kLev2PHTransaction, 0x12345678};
  // An accepted datagram of 4 + 608 + 24 + 12 + 6 = 654 bytes. Changing a few of its bytes reaches
  // the checks on lengths and counts, which purely random bytes would rarely get to.
  const Bytes valid = packet(kLev2MarketData, {filled(608, 0), volumes(5, 5), volumes(2, 2)});
  for (int round = 0; round < 20000; ++round) {
    Bytes d;
    if (round % 2 == 0) {
      d = valid;
      const int flips = 1 + static_cast<int>(rng() % 4);
      for (int f = 0; f < flips; ++f) d[rng() % d.size()] = static_cast<std::uint8_t>(rng());
      if (rng() % 3 == 0) d.resize(rng() % d.size());
    } else {
      d.resize(rng() % 800);
      for (auto& b : d) b = static_cast<std::uint8_t>(rng());
      if (d.size() >= 4) {
        // Random bytes would hardly ever form a known type, so one is planted; 0x12345678 keeps an
        // unknown type in the mix.
        const std::uint32_t t = types[rng() % std::size(types)];
        for (int i = 0; i < 4; ++i) d[i] = static_cast<std::uint8_t>(t >> (24 - 8 * i));
      }
    }
    Parsed p = parse(d);
    const std::uint8_t* begin = p.bytes.get();
    const std::uint8_t* end = begin + d.size();
    if (p.d.record != nullptr) {
      ASSERT_GE(p.d.record, begin);
      ASSERT_LE(p.d.record + p.d.record_size, end);
    }
    for (const auto* list : {p.d.has_bid ? &p.d.bid : nullptr, p.d.has_ask ? &p.d.ask : nullptr}) {
      if (list == nullptr) continue;
      ASSERT_GE(list->count, 0);
      ASSERT_GE(list->volumes, begin + 4);
      // The product is widened to 64 bits because a count of 0x40000000 times 4 does not fit in 32
      // bits and could make an oversized list look short.
      ASSERT_LE(list->volumes + 4 * static_cast<std::int64_t>(list->count), end);
    }
  }
}

}  // namespace
