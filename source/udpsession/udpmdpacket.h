#pragma once
// Level-2 datagrams. Every datagram starts with its type, a big-endian 32-bit word; what
// follows is little-endian. A single-record datagram carries one record at offset 4, its
// length fixed by the type. A packet datagram carries n records back to back from offset 4,
// then n little-endian 16-bit length words in reverse order: the datagram's last two bytes
// hold the length of the first record.
//
// UDPMDPacket builds packet datagrams (at most 1500 bytes, at most 10 records) and reads
// received ones; UDPMDPacket::Reader walks the records of a packet. parse_lev2_datagram is
// the one entry point of the feeds: bytes in, the records of a datagram out, every length
// word, count and record checked against the datagram's own length first.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "level2api/VeloZephLev2MdApiStruct.h"

static_assert(std::endian::native == std::endian::little,
              "level-2 records are read in place as little-endian structures");

namespace VELOLEV2API {

// Datagram types: X(Name, Type, Shape, Structure or void).
#define VELO_L2_DATAGRAM_TYPES(X)                                                        \
  X(Registration, 0x30000001u, Packet, void)                                             \
  X(RegistrationAck, 0x30000002u, TypeOnly, void)                                        \
  X(MarketData, 0x30000005u, Packet, CVeloZephLev2MarketDataField)                       \
  X(PHMarketData, 0x3000000Au, Packet, CVeloZephLev2PHMarketDataField)                   \
  X(PHTransaction, 0x3000000Bu, Single, CVeloZephLev2PHTransactionField)                 \
  X(Index, 0x03000006u, Single, CVeloZephLev2IndexField)                                 \
  X(Transaction, 0x03000007u, Single, CVeloZephLev2TransactionField)                     \
  X(OrderDetail, 0x03000008u, Single, CVeloZephLev2OrderDetailField)                     \
  X(ResendTransaction, 0x0300000Cu, Single, CVeloZephLev2ResendTransactionField)         \
  X(ResendOrderDetail, 0x0300000Du, Single, CVeloZephLev2ResendOrderDetailField)

enum Lev2DatagramType : std::uint32_t {
#define VELO_L2_DATAGRAM_ENUM(Name, Type, Shape, S) kLev2##Name = Type,
  VELO_L2_DATAGRAM_TYPES(VELO_L2_DATAGRAM_ENUM)
#undef VELO_L2_DATAGRAM_ENUM
};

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

// One order-volume list of a market-data packet: count volumes (little-endian int32, not
// aligned) at volumes. count is never negative and the record holds all of them; it may
// exceed the 50 volumes a snapshot keeps, so readers take at most what they hold.
struct Lev2VolumeList {
  std::int32_t count = 0;
  const std::uint8_t* volumes = nullptr;

  // Copies at most max volumes; returns how many.
  int copy_to(std::int32_t* out, int max) const;
};

enum class Lev2DatagramKind : std::uint8_t {
  Ignored,          // shorter than 4 bytes, an unknown type, or a record that fails a check
  RegistrationAck,  // the feed server took the registration
  MarketData,       // record: CVeloZephLev2MarketDataField, with optional volume lists
  PHMarketData,     // record: CVeloZephLev2PHMarketDataField, with optional volume lists
  Single,           // record: the structure of the type (see record_size)
};

// A parsed datagram. The pointers point into the caller's bytes and are not aligned: read
// records with read_record.
struct Lev2Datagram {
  std::uint32_t type = 0;
  Lev2DatagramKind kind = Lev2DatagramKind::Ignored;
  const std::uint8_t* record = nullptr;  // the main record, at least record_size bytes
  int record_size = 0;                   // size of its structure
  bool has_bid = false;
  bool has_ask = false;
  Lev2VolumeList bid;
  Lev2VolumeList ask;
};

// Reads one received datagram. A record is taken only when the datagram holds it whole; a
// volume list only when its count is not negative and its record holds every volume; once the
// reader refuses a record of a packet, the records after it count as absent. Returns the kind.
Lev2DatagramKind parse_lev2_datagram(const std::uint8_t* data, std::size_t length, Lev2Datagram& out);

// Copies a record out of a datagram (records are not aligned there).
template <class T>
inline void read_record(const std::uint8_t* record, T& out) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(&out, record, sizeof(T));
}

}  // namespace VELOLEV2API
