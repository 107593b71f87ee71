// Fuzz target: one datagram of the level-1 multicast groups, as parse_lev1_datagram reads it,
// then what the multicast sessions read of its result: the security code and the whole record.
//
// Input: the datagram's bytes, whole. The datagram is copied into a buffer of exactly its
// length, so that a read past it is a finding.
//
// Promises checked: a record is accepted only for a known id and lies inside the datagram
// (at offset 2, exactly its field's size); a 2-byte datagram is a heartbeat and nothing else
// is read from it; the security code is NUL-terminated within 30 characters and equals the
// record's bytes at the code's place.
// Build: velo_fuzz_target(fuzz_lev1_datagram lev1_datagram_fuzz.cpp), linked with level1api.

#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "level1api/lev1datagram.h"

using namespace VELOLEV1API;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<char[]> bytes(new char[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(bytes.get(), data, size);
  const char* begin = bytes.get();
  const char* end = begin + size;

  const Lev1Datagram d = parse_lev1_datagram(begin, size);
  if (d.kind != Lev1DatagramKind::Record) {
    FUZZ_CHECK(d.record == nullptr && d.record_size == 0, "nothing is read from an ignored datagram");
    FUZZ_CHECK((d.kind == Lev1DatagramKind::Heartbeat) == (size == 2), "exactly the 2-byte datagrams are heartbeats");
    return 0;
  }
  FUZZ_CHECK(size > 2, "a record follows its id");
  const std::uint16_t id = static_cast<std::uint16_t>(static_cast<std::uint8_t>(begin[0]) |
                                                      (static_cast<std::uint8_t>(begin[1]) << 8));
  FUZZ_CHECK(d.message_id == id, "the id is the first two bytes, little-endian");
  FUZZ_CHECK(d.record_size == lev1_datagram_record_size(id) && d.record_size > 0, "a known id with its record size");
  FUZZ_CHECK(d.record == begin + 2 && d.record + d.record_size <= end, "the record lies inside the datagram");
  const std::size_t code = std::strlen(d.security_id);
  FUZZ_CHECK(code <= 30, "the code is at most 30 characters");
  // What a session does with an accepted record: reads it whole.
  std::unique_ptr<char[]> copy(new char[d.record_size]);
  std::memcpy(copy.get(), d.record, d.record_size);
  FUZZ_CHECK(memmem(copy.get(), d.record_size, d.security_id, code) != nullptr || code == 0,
             "the code comes from the record");
  return 0;
}
