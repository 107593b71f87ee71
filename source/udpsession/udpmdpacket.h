#pragma once
// The framing of level-2 datagrams. Every datagram starts with its type, a big-endian 32-bit
// word; what follows is little-endian. A single-record datagram carries one record at offset
// 4, its length fixed by the type. A packet datagram carries n records back to back from
// offset 4, then n little-endian 16-bit length words in reverse order: the datagram's last two
// bytes hold the length of the first record.
//
// UDPMDPacket builds packet datagrams (at most 1500 bytes, at most 10 records) and reads
// received ones; UDPMDPacket::Reader walks the records of a packet. What the records hold is
// read by level2api/lev2_datagram.h.

#include <cstddef>
#include <cstdint>

namespace VELOLEV2API {

// The datagrams of the session itself, which carry no level-2 record: the registration it
// sends and the feed's acknowledgement.
constexpr std::uint32_t kLev2Registration = 0x30000001u;
constexpr std::uint32_t kLev2RegistrationAck = 0x30000002u;

class UDPMDPacket {
 public:
  static constexpr int kMaxLength = 1500;
  static constexpr int kMaxRecords = 10;
  static constexpr int kHeaderLength = 4;

  // An empty builder.
  UDPMDPacket();
  // A received datagram: in place, the packet reads data (which must outlive it); otherwise
  // it copies the bytes, and a datagram longer than kMaxLength (or a negative length) gives
  // an empty packet of type 0. The type is 0 for fewer than 4 bytes.
  UDPMDPacket(const std::uint8_t* data, const int& length, bool in_place);
  virtual ~UDPMDPacket();

  UDPMDPacket(const UDPMDPacket&) = delete;
  UDPMDPacket& operator=(const UDPMDPacket&) = delete;

  // Back to an empty builder.
  void reset();
  std::uint32_t type() const { return type_; }
  void set_type(const std::uint32_t& type) { type_ = type; }

  // Appends one record; false (nothing changed) for an eleventh record or one that would
  // not fit with its length word.
  bool add_record(const void* data, std::uint16_t length);
  // Writes the type and the length words; afterwards data() and length() are the datagram.
  bool finish();

  // The datagram's bytes: the caller's in place, else the packet's buffer.
  const std::uint8_t* data() const { return in_place_ ? in_place_data_ : buffer_; }
  int length() const { return length_; }
  int record_count() const { return record_count_; }

  // Walks the records of a read packet; borrows its bytes.
  class Reader {
   public:
    explicit Reader(const UDPMDPacket& packet);
    // True when no further length word can be read.
    bool at_end() const;
    // Moves to the next record; this reader, or null when no valid record follows: at the
    // end of the records, for a zero length word, and for a record that would run into the
    // length words or past the datagram.
    Reader* next();
    const std::uint8_t* record() const { return current_; }
    std::uint16_t record_length() const { return current_length_; }

   private:
    const std::uint8_t* current_ = nullptr;
    std::uint16_t current_length_ = 0;
    std::int32_t next_offset_ = kHeaderLength;
    std::int32_t index_ = 0;
    const std::uint8_t* data_;
    std::int32_t length_;
  };

 private:
  std::uint8_t buffer_[kMaxLength];
  const std::uint8_t* in_place_data_ = nullptr;
  bool in_place_ = false;
  std::int32_t length_ = 0;
  std::int32_t write_offset_ = kHeaderLength;
  std::uint32_t type_ = 0;
  std::int32_t record_count_ = 0;
};

// The registration of a session with the unicast feed: type 0x30000001 and one 4-byte record
// holding the session id most significant byte first (10 bytes in all).
void build_registration(UDPMDPacket& packet, std::int32_t session_id);

// The type word of a datagram; 0 for fewer than 4 bytes.
std::uint32_t datagram_type(const std::uint8_t* data, std::size_t length);

}  // namespace VELOLEV2API
