/*
 * Recognises a datagram by its little-endian 16-bit message id and points the result at the record
 * behind it. A compile-time table ties each id to a record size and to the offsets of code and
 * exchange, so one parser serves all the record types. The record is not copied, so the caller's
 * buffer must outlive the result's use.
 */
#include "level1api/lev1datagram.h"

#include <cstddef>
#include <cstring>

#include "level1api/lev1_wire_fields.h"

namespace VELOLEV1API {

namespace {

struct DatagramLayout {
  std::uint16_t message_id;
  std::uint16_t field_id;
  std::size_t record_size;
  std::size_t security_offset;
  std::size_t exchange_offset;
};

template <class Field>
constexpr DatagramLayout layout(std::uint16_t message_id, std::uint16_t field_id) {
  return {message_id, field_id, sizeof(Field), offsetof(Field, SecurityID), offsetof(Field, ExchangeID)};
}

constexpr DatagramLayout kLayouts[] = {
    layout<wire::ZephMarketDataField>(kLev1DatagramMarketData, 0x1006),
    layout<wire::ZephPHMarketDataField>(kLev1DatagramPHMarketData, 0x1007),
    layout<wire::ZephSpecialMarketDataField>(kLev1DatagramSpecial, 0x1017),
    layout<wire::ZephMarketDataField>(kLev1DatagramSPMarketData, 0x1006),
    layout<wire::ZephRapidMarketDataField>(kLev1DatagramRapid, 0xA000),
};

// The code's width on the wire (char[31]) minus its terminating zero.
constexpr std::size_t kCodeChars = 30;

const DatagramLayout* find_layout(std::uint16_t message_id) {
  for (const DatagramLayout& l : kLayouts)
    if (l.message_id == message_id) return &l;
  return nullptr;
}

}  // namespace

std::size_t lev1_datagram_record_size(std::uint16_t message_id) {
  const DatagramLayout* l = find_layout(message_id);
  return l != nullptr ? l->record_size : 0;
}

Lev1Datagram parse_lev1_datagram(const void* data, std::size_t size) {
  Lev1Datagram d;
  if (data == nullptr || size < 2) return d;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Two bytes alone count as a heartbeat whatever their value; the id is not read.
  if (size == 2) {
    d.kind = Lev1DatagramKind::Heartbeat;
    return d;
  }
  d.message_id = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
  const DatagramLayout* l = find_layout(d.message_id);
  // Bytes beyond the record are tolerated. On refusal the message id is already set, but the kind
  // keeps its default.
  if (l == nullptr || size - 2 < l->record_size) return d;
  d.kind = Lev1DatagramKind::Record;
  d.field_id = l->field_id;
  d.record = reinterpret_cast<const char*>(bytes + 2);
  d.record_size = l->record_size;
  d.exchange_id = d.record[l->exchange_offset];
  // A code without a terminating zero is cut at 30 characters.
  std::size_t n = 0;
  while (n < kCodeChars && d.record[l->security_offset + n] != '\0') ++n;
  std::memcpy(d.security_id, d.record + l->security_offset, n);
  d.security_id[n] = '\0';
  return d;
}

}  // namespace VELOLEV1API
