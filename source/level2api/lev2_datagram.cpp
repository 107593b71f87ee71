#include "level2api/lev2_datagram.h"

#include <algorithm>
#include <cstring>

namespace VELOLEV2API {

int Lev2VolumeList::copy_to(std::int32_t* out, int max) const {
  const int n = std::clamp(count, 0, std::max(max, 0));
  if (n > 0) std::memcpy(out, volumes, static_cast<std::size_t>(n) * sizeof(std::int32_t));
  return n;
}

namespace {

std::int32_t load_i32le(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A volume list record: a count, then that many volumes, all inside the record.
bool read_volume_list(const UDPMDPacket::Reader& reader, Lev2VolumeList& list) {
  const std::int64_t length = reader.record_length();
  if (length < 4) return false;
  const std::int32_t count = load_i32le(reader.record());
  // 64-bit arithmetic: 4 + 4 * count would wrap in 32 bits for a forged count.
  if (count < 0 || 4 + 4 * std::int64_t{count} > length) return false;
  list.count = count;
  list.volumes = reader.record() + 4;
  return true;
}

Lev2DatagramKind parse_packet(const std::uint8_t* data, std::size_t length, int record_size,
                              Lev2DatagramKind kind, Lev2Datagram& out) {
  const UDPMDPacket packet(data, static_cast<int>(length), true);
  UDPMDPacket::Reader reader(packet);
  if (reader.next() == nullptr || reader.record_length() < record_size) return Lev2DatagramKind::Ignored;
  out.record = reader.record();
  out.record_size = record_size;
  out.kind = kind;
  // The bid list, then the ask list. A list whose count does not fit its record is absent;
  // a record the reader refuses ends the walk, since the records after it cannot be found.
  if (reader.at_end() || reader.next() == nullptr) return kind;
  out.has_bid = read_volume_list(reader, out.bid);
  if (reader.at_end() || reader.next() == nullptr) return kind;
  out.has_ask = read_volume_list(reader, out.ask);
  return kind;
}

}  // namespace

Lev2DatagramKind parse_lev2_datagram(const std::uint8_t* data, std::size_t length, Lev2Datagram& out) {
  out = Lev2Datagram{};
  if (data == nullptr || length < 4) return Lev2DatagramKind::Ignored;
  // Lengths beyond 32 bits never come from a socket; refuse rather than narrow them.
  if (length > 0x7fffffffu) return Lev2DatagramKind::Ignored;
  out.type = datagram_type(data, length);
  switch (out.type) {
    case kLev2RegistrationAck:
      return out.kind = Lev2DatagramKind::RegistrationAck;
    case kLev2MarketData:
      return parse_packet(data, length, sizeof(CVeloZephLev2MarketDataField), Lev2DatagramKind::MarketData, out);
    case kLev2PHMarketData:
      return parse_packet(data, length, sizeof(CVeloZephLev2PHMarketDataField), Lev2DatagramKind::PHMarketData,
                          out);
#define VELO_L2_SINGLE_Single(Name, Type, S)                              \
  case Type:                                                              \
    if (length < 4 + sizeof(S)) return Lev2DatagramKind::Ignored;         \
    out.record = data + 4;                                                \
    out.record_size = sizeof(S);                                          \
    return out.kind = Lev2DatagramKind::Single;
#define VELO_L2_SINGLE_Packet(Name, Type, S)
#define VELO_L2_SINGLE_CASE(Name, Type, Shape, S) VELO_L2_SINGLE_##Shape(Name, Type, S)
    VELO_L2_DATAGRAM_TYPES(VELO_L2_SINGLE_CASE)
#undef VELO_L2_SINGLE_CASE
#undef VELO_L2_SINGLE_Single
#undef VELO_L2_SINGLE_Packet
    default:
      return Lev2DatagramKind::Ignored;
  }
}

}  // namespace VELOLEV2API
