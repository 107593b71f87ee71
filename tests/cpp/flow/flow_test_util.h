#pragma once
// Helpers of the flow tests: records whose bytes follow from their index.

#include <atomic>
#include <cstdint>
#include <cstring>

#include "flow/cachedflow.h"

namespace VeloBase::flowtest {

// Length of the test record with this index: 1 .. max_length, varied.
inline uint16_t length_of(int index, int max_length = 300) {
  const uint32_t mixed = static_cast<uint32_t>(index) * 2654435761u;
  return static_cast<uint16_t>(1 + (mixed >> 16) % static_cast<uint32_t>(max_length));
}

inline char byte_of(int index, int position) { return static_cast<char>(index * 31 + position * 7 + 1); }

// Writes a record of `index` with the given length; returns its index.
inline int write_sized(CachedFlow& flow, int index, uint16_t length) {
  char* room = flow.reserve(length);
  for (int i = 0; i < length; ++i) room[i] = byte_of(index, i);
  return flow.append(length);
}

// Writes the test record of `index` as the next record; returns its index.
inline int write_record(CachedFlow& flow, int index, int max_length = 300) {
  return write_sized(flow, index, length_of(index, max_length));
}

inline bool is_sized(const CachedFlow::Iterator::Record* record, int index, uint16_t length) {
  if (record == nullptr || record->length != length) return false;
  for (int i = 0; i < record->length; ++i) {
    if (record->data[i] != byte_of(index, i)) return false;
  }
  return true;
}

inline bool is_record(const CachedFlow::Iterator::Record* record, int index, int max_length = 300) {
  return is_sized(record, index, length_of(index, max_length));
}

// Counts wake-ups.
class CountingInform : public Inform {
 public:
  void notify(const bool& wake) override {
    if (wake) wakes.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<int> wakes{0};
};

}  // namespace VeloBase::flowtest
