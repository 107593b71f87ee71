#pragma once
// The datagrams of the level-1 multicast groups: a little-endian u16 message
// id, then one raw wire record of that message's full-record field. Bytes
// after the record are not looked at. A datagram of exactly 2 bytes is a
// heartbeat (the transport drops those before anyone sees them).

#include <cstddef>
#include <cstdint>

namespace VELOLEV1API {

enum class Lev1DatagramKind {
  Ignored,    // shorter than its id, an unknown id, or shorter than its record
  Heartbeat,  // exactly 2 bytes
  Record,
};

struct Lev1Datagram {
  Lev1DatagramKind kind = Lev1DatagramKind::Ignored;
  std::uint16_t message_id = 0;  // 0 when the datagram has none
  std::uint16_t field_id = 0;    // the record's wire field
  const char* record = nullptr;  // inside the datagram, record_size bytes
  std::size_t record_size = 0;
  // The security of the record: its exchange character and its code (up to
  // the code's terminating zero, at most 30 characters, NUL-terminated here).
  char exchange_id = 0;
  char security_id[31] = {};
};

// Message ids carried by the groups, with their records.
inline constexpr std::uint16_t kLev1DatagramMarketData = 0x3004;    // ZephMarketDataField, 464 bytes
inline constexpr std::uint16_t kLev1DatagramPHMarketData = 0x3009;  // ZephPHMarketDataField, 208 bytes
inline constexpr std::uint16_t kLev1DatagramSpecial = 0x300E;       // ZephSpecialMarketDataField, 160 bytes
inline constexpr std::uint16_t kLev1DatagramSPMarketData = 0x8004;  // ZephMarketDataField, 464 bytes
inline constexpr std::uint16_t kLev1DatagramRapid = 0xA000;         // ZephRapidMarketDataField, 560 bytes

// The record size of a datagram id, 0 for an id no group carries.
std::size_t lev1_datagram_record_size(std::uint16_t message_id);

// Reads one datagram; never reads outside [data, data + size).
Lev1Datagram parse_lev1_datagram(const void* data, std::size_t size);

}  // namespace VELOLEV1API
