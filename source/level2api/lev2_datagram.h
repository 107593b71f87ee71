#pragma once
// The records of level-2 datagrams (the framing is udpsession/udpmdpacket.h).
// parse_lev2_datagram is the one entry point of the feeds: bytes in, the records of a
// datagram out, every length word, count and record checked against the datagram's own
// length first.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "level2api/VeloZephLev2MdApiStruct.h"
#include "udpsession/udpmdpacket.h"

static_assert(std::endian::native == std::endian::little,
              "level-2 records are read in place as little-endian structures");

namespace VELOLEV2API {

// Types of the datagrams that carry records: X(Name, Type, Shape, Structure). The session's
// own registration and acknowledgement are in udpsession/udpmdpacket.h.
#define VELO_L2_DATAGRAM_TYPES(X)                                                        \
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
