#include "udpsession/udpmdpacket.h"

#include <cstring>

namespace VELOLEV2API {

namespace {

std::uint16_t load_u16le(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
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

// ---- Building and the type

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

}  // namespace VELOLEV2API
