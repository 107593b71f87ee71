#pragma once
// Shared, thread-safe segment allocator. Pieces are carved from large
// zero-filled segments and are never handed back one by one: every segment
// lives until the allocator is destroyed.

#include <atomic>
#include <cstdint>

namespace VeloBase {

class MemAllocator {
 public:
  struct Segment {
    char* data;     // zero-filled bytes
    uint32_t size;  // bytes of data
    uint32_t used;  // bytes handed out from the front
    Segment* next;  // older segment
  };

  // Every piece handed out starts on this boundary (like malloc), so that
  // container headers placed in them are properly aligned.
  static constexpr uint32_t kAlignment = 16;

  // Starts with one segment of min_segment_size bytes; later segments are at
  // least that large (a request larger than it gets a segment of its own size).
  explicit MemAllocator(uint32_t min_segment_size = 1u << 20);
  ~MemAllocator();
  MemAllocator(const MemAllocator&) = delete;
  MemAllocator& operator=(const MemAllocator&) = delete;

  // size bytes (zero-filled when first handed out); callable from any thread.
  char* allocate(const uint32_t& size);

  uint32_t min_segment_size() const { return m_min_segment_size; }
  int total_size() const;    // bytes of all segments
  int retired_size() const;  // bytes of segments that were full when a new one started
  const Segment* newest_segment() const { return m_segments.load(std::memory_order_acquire); }

 private:
  static Segment* new_segment(uint32_t size);
  void lock() const;
  void unlock() const { m_lock.store(1, std::memory_order_release); }

  uint32_t m_min_segment_size;
  mutable std::atomic<uint32_t> m_lock{1};  // 1 free, 0 held
  int m_total_size = 0;
  int m_retired_size = 0;
  std::atomic<Segment*> m_segments{nullptr};  // newest first
};

}  // namespace VeloBase
