/*
 * Carves aligned pieces from the newest segment under a spin lock, and puts a new segment in front
 * when a request does not fit. Older segments stay linked, so pieces already handed out remain
 * valid until the destructor frees the chain.
 */
#include "memmanage/memallocator.h"

#include <algorithm>

#include "platform/assertion.h"
#include "platform/spinlock.h"

namespace VeloBase {

namespace {
uint32_t round_up(uint32_t size) {
  // Works because kAlignment is a power of two: 20 becomes 35 and then 32, while 32 stays 32.
  return (size + MemAllocator::kAlignment - 1) & ~(MemAllocator::kAlignment - 1);
}
}  // namespace

// A minimum of 0 creates no segment, and allocate requires one to exist.
MemAllocator::MemAllocator(uint32_t min_segment_size) : m_min_segment_size(round_up(min_segment_size)) {
  if (m_min_segment_size > 0) {
    Segment* first = new_segment(m_min_segment_size);
    m_total_size = static_cast<int>(first->size);
    m_segments.store(first, std::memory_order_release);
  }
}

MemAllocator::~MemAllocator() {
  Segment* seg = m_segments.load(std::memory_order_acquire);
  while (seg != nullptr) {
    Segment* older = seg->next;
    delete[] seg->data;
    delete seg;
    seg = older;
  }
}

MemAllocator::Segment* MemAllocator::new_segment(uint32_t size) {
  return new Segment{new char[size](), size, 0, nullptr};
}

char* MemAllocator::allocate(const uint32_t& size) {
  const uint32_t want = round_up(size);
  lock();
  Segment* segment = m_segments.load(std::memory_order_relaxed);
  VELO_ASSERT(segment != NULL);
  char* piece;
  if (segment->used + static_cast<uint64_t>(want) <= segment->size) {
    piece = segment->data + segment->used;
    segment->used += want;
  } else {
    // The whole segment counts as retired, unused end included: with 1008 of 1024 bytes used, a
    // request for 32 leaves the last 16 bytes unused for good.
    m_retired_size += static_cast<int>(segment->size);
    Segment* fresh = new_segment(std::max(m_min_segment_size, want));
    fresh->used = want;
    piece = fresh->data;
    m_total_size += static_cast<int>(fresh->size);
    // newest_segment reads the head without the lock, so the new segment is filled in completely
    // before the release exchange publishes it.
    Segment* head = m_segments.load(std::memory_order_relaxed);
    do {
      fresh->next = head;
    } while (!m_segments.compare_exchange_weak(head, fresh, std::memory_order_release, std::memory_order_relaxed));
  }
  unlock();
  return piece;
}

void MemAllocator::lock() const { plat::spin_acquire(m_lock, 1, 0); }

int MemAllocator::total_size() const {
  lock();
  int value = m_total_size;
  unlock();
  return value;
}

int MemAllocator::retired_size() const {
  lock();
  int value = m_retired_size;
  unlock();
  return value;
}

}  // namespace VeloBase
