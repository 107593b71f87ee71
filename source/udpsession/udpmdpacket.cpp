#include "udpsession/udpmdpacket.h"

#include <algorithm>

namespace VELOLEV2API {

namespace {

std::uint16_t load_u16le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::int32_t load_i32le(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint32_t load_u32be(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void store_u32be(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

// ---- UDPMDPacket

UDPMDPacket::UDPMDPacket() { reset(); }

UDPMDPacket::UDPMDPacket(const std::uint8_t* data, const int& length, bool in_place) {
  reset();
  if (length < 0 || data == nullptr) return;
  if (in_place) {
    in_place_ = true;
    in_place_data_ = data;
  } else {
    // A copy holds at most one datagram of the unicast feed; a longer one is refused whole
    // rather than cut, so no record is read from a truncated datagram.
    if (length > kMaxLength) return;
    std::memcpy(buffer_, data, static_cast<std::size_t>(length));
  }
  length_ = length;
  type_ = length_ < kHeaderLength ? 0 : load_u32be(this->data());
}

UDPMDPacket::~UDPMDPacket() = default;

void UDPMDPacket::reset() {
  in_place_data_ = nullptr;
  in_place_ = false;
  length_ = 0;
  write_offset_ = kHeaderLength;
  type_ = 0;
  record_count_ = 0;
}

bool UDPMDPacket::add_record(const void* data, std::uint16_t length) {
  if (in_place_ || record_count_ >= kMaxRecords) return false;
  // The record and its own length word must fit beside the words already stored.
  if (static_cast<int>(length) > kMaxLength - write_offset_ - 2 * (record_count_ + 1)) return false;
  if (length > 0) std::memcpy(buffer_ + write_offset_, data, length);
  ++record_count_;
  write_offset_ += length;
  // Length words are gathered at the end of the buffer, record k at 1500 - 2k.
  std::uint8_t* word = buffer_ + kMaxLength - 2 * record_count_;
  word[0] = static_cast<std::uint8_t>(length);
  word[1] = static_cast<std::uint8_t>(length >> 8);
  return true;
}

bool UDPMDPacket::finish() {
  if (in_place_) return false;
  store_u32be(buffer_, type_);
  const int words = 2 * record_count_;
  // The words of the last record come first, the first record's last: exactly their order
  // at the buffer's end. memmove, since the areas may touch.
  std::memmove(buffer_ + write_offset_, buffer_ + kMaxLength - words, static_cast<std::size_t>(words));
  length_ = write_offset_ + words;
  return true;
}

// ---- UDPMDPacket::Reader

UDPMDPacket::Reader::Reader(const UDPMDPacket& packet) : data_(packet.data()), length_(packet.length()) {}

bool UDPMDPacket::Reader::at_end() const {
  return std::int64_t{next_offset_} + 2 * std::int64_t{index_} >= length_;
}

UDPMDPacket::Reader* UDPMDPacket::Reader::next() {
  // The next length word lies before the words already read and after the records read.
  const std::int64_t word_at = std::int64_t{length_} - 2 * (std::int64_t{index_} + 1);
  if (word_at < next_offset_) return nullptr;
  ++index_;
  const std::uint16_t length = load_u16le(data_ + word_at);
  current_ = data_ + next_offset_;
  current_length_ = length;
  const std::int64_t end = std::int64_t{next_offset_} + length;
  if (length == 0 || end > word_at) return nullptr;
  next_offset_ = static_cast<std::int32_t>(end);
  return this;
}

// ---- Building and parsing

void build_registration(UDPMDPacket& packet, std::int32_t session_id) {
  packet.reset();
  packet.set_type(kLev2Registration);
  std::uint8_t id[4];
  store_u32be(id, static_cast<std::uint32_t>(session_id));
  packet.add_record(id, sizeof id);
  packet.finish();
}

std::uint32_t datagram_type(const std::uint8_t* data, std::size_t length) {
  return length < 4 ? 0 : load_u32be(data);
}

int Lev2VolumeList::copy_to(std::int32_t* out, int max) const {
  const int n = std::clamp(count, 0, std::max(max, 0));
  if (n > 0) std::memcpy(out, volumes, static_cast<std::size_t>(n) * sizeof(std::int32_t));
  return n;
}

namespace {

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
  out.type = load_u32be(data);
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
#define VELO_L2_SINGLE_TypeOnly(Name, Type, S)
#define VELO_L2_SINGLE_CASE(Name, Type, Shape, S) VELO_L2_SINGLE_##Shape(Name, Type, S)
    VELO_L2_DATAGRAM_TYPES(VELO_L2_SINGLE_CASE)
#undef VELO_L2_SINGLE_CASE
#undef VELO_L2_SINGLE_Single
#undef VELO_L2_SINGLE_Packet
#undef VELO_L2_SINGLE_TypeOnly
    default:
      return Lev2DatagramKind::Ignored;
  }
}

}  // namespace VELOLEV2API
