// Reading level-1 multicast datagrams: lengths are checked against each id's
// record before anything is read. Each datagram lies in a buffer of exactly
// its length, so that a read past it is seen by the address sanitizer.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "level1api/lev1datagram.h"

using namespace VELOLEV1API;

namespace {

std::vector<char> datagram(std::uint16_t id, std::size_t size) {
  std::vector<char> d(size, 0);
  if (size > 0) d[0] = static_cast<char>(id & 0xff);
  if (size > 1) d[1] = static_cast<char>(id >> 8);
  return d;
}

}  // namespace

TEST(Lev1Datagram, EachIdNeedsItsWholeRecordAndExtraBytesAreIgnored) {
  struct {
    std::uint16_t id;
    std::size_t record;
    std::uint16_t field;
  } ids[] = {{0x3004, 464, 0x1006}, {0x3009, 208, 0x1007}, {0x300E, 160, 0x1017},
             {0x8004, 464, 0x1006}, {0xA000, 560, 0xA000}};
  for (const auto& k : ids) {
    SCOPED_TRACE(k.id);
    EXPECT_EQ(lev1_datagram_record_size(k.id), k.record);
    for (std::size_t size : {std::size_t{3}, k.record + 1, k.record + 2, k.record + 3, std::size_t{81920}}) {
      const auto d = datagram(k.id, size);
      const Lev1Datagram got = parse_lev1_datagram(d.data(), d.size());
      if (size < k.record + 2) {
        EXPECT_EQ(got.kind, Lev1DatagramKind::Ignored) << size;
        EXPECT_EQ(got.record, nullptr);
      } else {
        ASSERT_EQ(got.kind, Lev1DatagramKind::Record) << size;
        EXPECT_EQ(got.message_id, k.id);
        EXPECT_EQ(got.field_id, k.field);
        EXPECT_EQ(got.record, d.data() + 2);
        EXPECT_EQ(got.record_size, k.record);
      }
    }
  }
}

TEST(Lev1Datagram, ShortUnknownAndHeartbeatDatagrams) {
  const char one[1] = {0x04};
  EXPECT_EQ(parse_lev1_datagram(one, 1).kind, Lev1DatagramKind::Ignored);
  EXPECT_EQ(parse_lev1_datagram(nullptr, 0).kind, Lev1DatagramKind::Ignored);
  const char beat[2] = {'~', '^'};
  EXPECT_EQ(parse_lev1_datagram(beat, 2).kind, Lev1DatagramKind::Heartbeat);
  const auto record_id_only = datagram(0x3004, 2);  // any 2 bytes are a heartbeat
  EXPECT_EQ(parse_lev1_datagram(record_id_only.data(), 2).kind, Lev1DatagramKind::Heartbeat);
  const auto unknown = datagram(0x6004, 1000);
  EXPECT_EQ(parse_lev1_datagram(unknown.data(), unknown.size()).kind, Lev1DatagramKind::Ignored);
  const auto big_endian = datagram(0x0430, 1000);  // 0x3004 written the wrong way round
  EXPECT_EQ(parse_lev1_datagram(big_endian.data(), big_endian.size()).kind, Lev1DatagramKind::Ignored);
}

TEST(Lev1Datagram, TheSecurityIsReadFromTheRecordWithACodeOfAtMostThirtyCharacters) {
  // Market-data records: code at byte 9, exchange at byte 40; the rapid record: its own places.
  auto md = datagram(0x3004, 2 + 464);
  std::memcpy(md.data() + 2 + 9, "600000", 6);
  md[2 + 40] = '1';
  Lev1Datagram got = parse_lev1_datagram(md.data(), md.size());
  EXPECT_STREQ(got.security_id, "600000");
  EXPECT_EQ(got.exchange_id, '1');

  std::memset(md.data() + 2 + 9, 'C', 31);  // no terminating zero in the code's 31 bytes
  got = parse_lev1_datagram(md.data(), md.size());
  EXPECT_EQ(std::string(got.security_id), std::string(30, 'C'));
  EXPECT_EQ(got.exchange_id, '1') << "the exchange byte after the code's 31 is its own";
}
