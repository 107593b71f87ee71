/*
 * Stores records in a chain of segments that one writer fills while iterators read. Record bytes
 * grow from the front of a segment and their 2-byte lengths from the back. The writer calls
 * reserve, fills the bytes, then calls append, whose release store of m_record_count publishes the
 * record; readers acquire that count before touching data. A reset bumps the epoch, which
 * invalidates iterator positions, and chain_next links a following flow that iterators move on to.
 * In a reusing flow the reader marks segments as left and the writer moves them from head to tail.
 * Producer wakes the registered consumers after each append.
 */
#include "flow/cachedflow.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "memmanage/memallocator.h"
#include "platform/assertion.h"

namespace VeloBase {

namespace {
// With an allocator, header and data share one piece: a 100-byte segment takes 140 bytes and its
// data starts at byte 40. The assertion below keeps this offset equal to the real struct size.
constexpr uint32_t kSegmentHeader = 40;
static_assert(sizeof(Segment) == kSegmentHeader, "segment header is 40 bytes");

// A record of `length` bytes fits while its bytes and one more length slot do.
bool fits(const Segment* segment, uint32_t length) {
  // Summed in 64 bits so that it cannot wrap. With size 100, used 80 and count 3, a 12-byte record
  // needs 80 + 12 + 2 * 4 = 100 and just fits; 13 bytes do not.
  const uint64_t need = static_cast<uint64_t>(segment->used.load(std::memory_order_relaxed)) + length +
                        2u * (static_cast<uint64_t>(segment->count.load(std::memory_order_relaxed)) + 1u);
  return need <= segment->size;
}
}  // namespace

// Lengths are stored backwards from the end: record 0 at size - 2, record 1 at size - 4. memcpy is
// needed because an odd segment size leaves the slots unaligned. k must be below count.
uint16_t Segment::record_length(int k) const {
  uint16_t length;
  std::memcpy(&length, data + size - 2u * (static_cast<uint32_t>(k) + 1u), sizeof length);
  return length;
}

// ---- Producer ---------------------------------------------------------------

Producer::~Producer() {
  // The producer owns its consumers, so pointers from add_consumer die here. No lock is taken:
  // other calls must have ended.
  for (int i = 0; i < m_count; ++i) {
    m_consumers[i]->m_index = -1;
    delete m_consumers[i];
    m_consumers[i] = nullptr;
  }
  m_count = 0;
}

// Returns null when all slots are taken. inform must not be null and must outlive the
// registration, because notify_all calls through it unchecked.
Consumer* Producer::add_consumer(Inform* inform) {
  MutexGuard guard(m_mutex);
  if (m_count >= kMaxConsumers) return nullptr;
  auto* consumer = new Consumer(m_count, inform);
  m_consumers[m_count] = consumer;
  m_count += 1;
  return consumer;
}

// Deletes the consumer and fills the gap with the last one, so the slots stay dense but change
// order. Removing slot 1 of 4 moves the consumer in slot 3 to slot 1 and updates its m_index,
// which its own later removal relies on.
void Producer::remove_consumer(Consumer* consumer) {
  MutexGuard guard(m_mutex);
  const int slot = consumer->m_index;
  VELO_ASSERT(slot >= 0 && slot < m_count && m_consumers[slot] == consumer);
  consumer->m_index = -1;
  delete consumer;
  const int last = m_count - 1;
  if (slot != last) {
    m_consumers[slot] = m_consumers[last];
    m_consumers[slot]->m_index = slot;
  }
  m_consumers[last] = nullptr;
  m_count = last;
}

// Holding the mutex keeps remove_consumer from deleting a consumer in mid-notification. It also
// means notify runs with the lock held.
void Producer::notify_all() {
  MutexGuard guard(m_mutex);
  for (int i = 0; i < m_count; ++i) m_consumers[i]->m_inform->notify(true);
}

int Producer::consumer_count() {
  MutexGuard guard(m_mutex);
  return m_count;
}

// The lock covers just the lookup; a later remove_consumer can delete the returned consumer or
// move it to another slot.
Consumer* Producer::consumer_at(int slot) {
  MutexGuard guard(m_mutex);
  return slot >= 0 && slot < m_count ? m_consumers[slot] : nullptr;
}

// ---- CachedFlow ---------------------------------------------------------------

CachedFlow::CachedFlow(const FlowOptions& options)
    : m_first_size(static_cast<uint32_t>(std::max(options.first_segment_size, 0))),
      m_later_size(static_cast<uint32_t>(std::max(options.later_segment_size, 0))),
      m_allocator(options.allocator),
      m_listener(options.listener),
      m_reuse(options.reuse),
      m_start(options.start) {
  std::memset(m_name, 0, sizeof m_name);
  // Copies at most sizeof m_name - 1 bytes; the zero fill above supplies the terminator for a
  // truncated name.
  if (options.name != nullptr) std::memcpy(m_name, options.name, strnlen(options.name, sizeof m_name - 1));
  m_head = m_tail = m_current = new_segment(m_first_size);
}

CachedFlow::~CachedFlow() {
  // This flow owns the chained one, whose destructor in turn deletes its own successor, so the
  // whole chain goes.
  delete m_next.exchange(nullptr, std::memory_order_acq_rel);
  Segment* segment = m_head;
  m_head = m_tail = m_current = nullptr;
  while (segment != nullptr) {
    Segment* sibling = segment->sibling.load(std::memory_order_relaxed);
    free_segment(segment);
    segment = sibling;
  }
}

Segment* CachedFlow::new_segment(uint32_t size) {
  if (m_allocator != nullptr) {
    char* piece = m_allocator->allocate(size + kSegmentHeader);
    return new (piece) Segment{piece + kSegmentHeader, size, {0}, {0}, {0}, {false}, {nullptr}};
  }
  // calloc: large segments stay untouched (and cost no memory) until written.
  auto* data = static_cast<char*>(std::calloc(size == 0 ? 1 : size, 1));
  if (data == nullptr) throw std::bad_alloc();
  return new Segment{data, size, {0}, {0}, {0}, {false}, {nullptr}};
}

// Must take the same branch as new_segment did, so m_allocator has to stay unchanged for the life
// of the flow.
void CachedFlow::free_segment(Segment* segment) {
  if (m_allocator != nullptr) {
    segment->~Segment();  // the allocator owns the memory
    return;
  }
  std::free(segment->data);
  delete segment;
}

// Moves at most one segment per call from the front of the chain to its end. With A, B, C, the
// writer in C and A left, the chain becomes B, C, A. The segment being written is not eligible,
// which also guarantees that the head has a sibling.
void CachedFlow::recycle_head() {
  Segment* head = m_head;
  if (head == m_current || !head->left.load(std::memory_order_acquire)) return;
  MutexGuard guard(m_chain_lock);
  if (!head->left.load(std::memory_order_acquire)) return;  // a seek took it back
  m_head = head->sibling.load(std::memory_order_relaxed);
  head->used.store(0, std::memory_order_relaxed);
  head->first_index.store(0, std::memory_order_relaxed);
  head->count.store(0, std::memory_order_relaxed);
  head->left.store(false, std::memory_order_relaxed);
  head->sibling.store(nullptr, std::memory_order_relaxed);
  // Linked after its counters are cleared, so a reader that acquires the link finds an empty
  // segment.
  m_tail->sibling.store(head, std::memory_order_release);
  m_tail = head;
}

// Returns room for length contiguous bytes, invisible to readers until append. It first tries the
// existing segments after the current one, which reset or recycling may have left there; a segment
// too small for the record is passed over and stays empty.
char* CachedFlow::reserve(const uint16_t& length) {
  VELO_ASSERT(length > 0);
  m_cur_node_size = length;
  if (m_reuse) recycle_head();
  Segment* segment = m_current;
  for (;;) {
    if (fits(segment, length)) return segment->data + segment->used.load(std::memory_order_relaxed);
    Segment* sibling = segment->sibling.load(std::memory_order_relaxed);
    if (sibling == nullptr) break;
    // Numbers continue across segments: first_index 5 with 3 records gives the sibling 8. An empty
    // segment passes its own first_index on unchanged.
    sibling->first_index.store(segment->first_index.load(std::memory_order_relaxed) +
                                   segment->count.load(std::memory_order_relaxed),
                               std::memory_order_relaxed);
    m_current = segment = sibling;
  }
  // A record too big for the usual size gets a segment of its own with one length slot: length
  // 1000 with a later size of 512 allocates 1002 bytes.
  Segment* fresh = new_segment(std::max(m_later_size, static_cast<uint32_t>(length) + 2u));
  fresh->first_index.store(m_tail->first_index.load(std::memory_order_relaxed) +
                               m_tail->count.load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
  m_tail->sibling.store(fresh, std::memory_order_release);
  m_tail = m_current = fresh;
  return fresh->data;
}

// Commits the reserved bytes and returns the record's index, counted from the flow's start. length
// may be smaller than reserved, not larger. Counters are loaded and stored separately, so appends
// must not overlap.
int CachedFlow::append(const uint16_t& length) {
  VELO_ASSERT(m_cur_node_size >= length && length > 0);
  const int records = m_record_count.load(std::memory_order_relaxed);
  // Summed in 64 bits: a start near kMaxCount must not wrap the index.
  const int64_t next = int64_t{m_start.load(std::memory_order_relaxed)} + records;
  VELO_ASSERT(next < kMaxCount);
  const int index = static_cast<int>(next);
  m_cur_node_size = static_cast<uint16_t>(m_cur_node_size - length);
  Segment* segment = m_current;
  const int k = segment->count.load(std::memory_order_relaxed);
  const uint32_t used = segment->used.load(std::memory_order_relaxed);
  // With size 100 and two records present, k = 2 and the length goes to bytes 94 and 95.
  std::memcpy(segment->data + segment->size - 2u * (static_cast<uint32_t>(k) + 1u), &length, sizeof length);
  segment->used.store(used + length, std::memory_order_relaxed);
  segment->count.store(k + 1, std::memory_order_release);
  // Publishes the record's bytes, its length and the segment's counters.
  m_record_count.store(records + 1, std::memory_order_release);
  // The record is already published here, so a reader may see it before the listener does.
  if (m_listener != nullptr) m_listener->on_record(index, segment->data + used, length);
  m_producer.notify_all();
  return index;
}

// The index after the last record, not the number of records: start 100 with 3 records gives 103.
int CachedFlow::count() const {
  // Never above kMaxCount: append refuses a record that would pass it.
  return static_cast<int>(int64_t{m_start.load(std::memory_order_relaxed)} +
                          m_record_count.load(std::memory_order_acquire));
}

// Empties the flow but keeps its segments for reserve to refill. Iterators yield nothing
// afterwards until they seek again, because their epoch is stale. The lock holds off seek and
// recycling, but reserve and append do not take it, so reset must not overlap them.
void CachedFlow::reset(const int& start) {
  MutexGuard guard(m_chain_lock);
  m_start.store(start, std::memory_order_relaxed);
  m_cur_node_size = 0;
  for (Segment* segment = m_head; segment != nullptr; segment = segment->sibling.load(std::memory_order_relaxed)) {
    segment->used.store(0, std::memory_order_relaxed);
    segment->first_index.store(0, std::memory_order_relaxed);
    segment->count.store(0, std::memory_order_relaxed);
    segment->left.store(false, std::memory_order_relaxed);
  }
  m_current = m_head;
  m_epoch.fetch_add(1, std::memory_order_relaxed);
  m_record_count.store(0, std::memory_order_release);
}

// Takes ownership of next, which the destructor deletes. Just one successor is accepted; a second
// call asserts.
void CachedFlow::chain_next(CachedFlow* next) {
  CachedFlow* expected = nullptr;
  const bool chained = m_next.compare_exchange_strong(expected, next, std::memory_order_release,
                                                      std::memory_order_relaxed);
  VELO_ASSERT(chained);
}

CachedFlow* CachedFlow::newest_generation() {
  CachedFlow* flow = this;
  while (CachedFlow* next = flow->get_next()) flow = next;
  return flow;
}

// The returned name points into this flow, so use the options while it is alive.
FlowOptions CachedFlow::options(int start) const {
  return FlowOptions{
      static_cast<int>(m_first_size), static_cast<int>(m_later_size), m_allocator, m_listener, start, m_reuse, m_name};
}

int CachedFlow::segment_count() const {
  int segments = 0;
  for (const Segment* s = m_head; s != nullptr; s = s->sibling.load(std::memory_order_acquire)) ++segments;
  return segments;
}

// ---- CachedFlow::Iterator -------------------------------------------------------

CachedFlow::Iterator::Iterator(CachedFlow* flow, Inform* inform, FlowListener* listener)
    : m_inform(inform), m_listener(listener) {
  attach(flow);
}

CachedFlow::Iterator::~Iterator() {
  if (m_flow != nullptr) detach();
}

void CachedFlow::Iterator::detach() {
  VELO_ASSERT(m_flow != NULL);
  // Must precede clearing m_flow, since the consumer belongs to that flow's producer.
  if (m_consumer != nullptr) m_flow->m_producer.remove_consumer(m_consumer);
  m_consumer = nullptr;
  m_flow = nullptr;
  m_data_seg = nullptr;
  forget_deferred();
}

void CachedFlow::Iterator::attach(CachedFlow* flow) {
  VELO_ASSERT(m_flow == NULL);
  m_flow = flow;
  if (m_inform != nullptr) m_consumer = flow->m_producer.add_consumer(m_inform);
  m_sequence = flow->start();
  m_data_seg = nullptr;
  m_offset = 0;
  // Fails when a reusing flow has already recycled its first records; the iterator then stays
  // attached without a position, and next returns null until a seek succeeds.
  seek(flow->start());
}

bool CachedFlow::Iterator::positioned() const { return m_data_seg != nullptr && m_epoch == m_flow->epoch(); }

void CachedFlow::Iterator::position(Segment* segment, uint32_t offset, int sequence) {
  m_data_seg = segment;
  m_offset = offset;
  m_sequence = sequence;
  m_epoch = m_flow->epoch();
}

// Runs at the start of next, so the segment of the previous record becomes recyclable once the
// caller asks for another. Until then that record's data stays in place.
void CachedFlow::Iterator::release_deferred() {
  for (Segment*& segment : m_deferred) {
    if (segment != nullptr) segment->left.store(true, std::memory_order_release);
    segment = nullptr;
  }
}

void CachedFlow::Iterator::defer_left(Segment* segment) {
  for (Segment*& slot : m_deferred) {
    if (slot == segment) return;
    if (slot == nullptr) {
      slot = segment;
      return;
    }
  }
  segment->left.store(true, std::memory_order_release);  // not reached: at most 4 are held
}

void CachedFlow::Iterator::forget_deferred() {
  for (Segment*& slot : m_deferred) slot = nullptr;
}

// Accepts absolute indexes from start to count inclusive. A false result leaves the old position
// untouched.
bool CachedFlow::Iterator::seek(const int& index) {
  CachedFlow* flow = m_flow;
  // Seeking to the end calls seek again with this lock held, so the lock must allow re-entry by
  // its owner.
  MutexGuard guard(flow->m_chain_lock);
  const int start = flow->start();
  const int count = flow->count();
  if (index < start || index > count) return false;

  Segment* target = nullptr;
  uint32_t offset = 0;
  if (index == start) {
    target = flow->m_head;
    // In a reusing flow the head no longer starts at the first record once
    // segments have been recycled: those records are gone.
    if (flow->m_reuse && target->first_index.load(std::memory_order_relaxed) != 0) return false;
  } else if (index == count) {
    // The position after the last record: read that record once more.
    if (!seek(index - 1)) return false;
    // Leaves the position at index. The iterator's listener is told of this last record again.
    advance();
    return true;
  } else {
    // With start 100 and index 107, wanted is 7. A segment with first_index 5 and 4 records holds
    // 5 to 8, so offset is the sum of its first two lengths.
    const int wanted = index - start;
    for (Segment* s = flow->m_head; s != nullptr; s = s->get_sibling()) {
      const int records = s->count.load(std::memory_order_acquire);
      if (records == 0) continue;  // a segment the writer skipped holds nothing
      const int first = s->first_index.load(std::memory_order_relaxed);
      if (first + records <= wanted) continue;
      if (wanted < first) return false;  // the record's segment has been recycled
      for (int k = 0; k < wanted - first; ++k) offset += s->record_length(k);
      target = s;
      break;
    }
    if (target == nullptr) return false;
  }

  if (flow->m_reuse) {
    // The single reader's position decides what may be recycled: segments
    // before the target are left (the one holding a record just handed out
    // only from the next call on), the target and later ones are not.
    Segment* in_use[1 + kDeferred];
    in_use[0] = m_data_seg;
    std::copy(std::begin(m_deferred), std::end(m_deferred), in_use + 1);
    // Cleared after copying: a segment deferred earlier may now be the target or lie behind it,
    // and keeping it here would let the next call give it up.
    forget_deferred();
    bool before = true;
    for (Segment* s = flow->m_head; s != nullptr; s = s->get_sibling()) {
      if (s == target) before = false;
      const bool held = before && std::find(std::begin(in_use), std::end(in_use), s) != std::end(in_use);
      if (held) defer_left(s);
      s->left.store(before && !held, std::memory_order_release);
    }
  }
  position(target, offset, index);
  return true;
}

// Moves to the chained flow once this one is read to its end. The link is fetched before the count
// is checked; in the opposite order, a record appended just before chaining could be skipped.
void CachedFlow::Iterator::hop() {
  if (!positioned()) return;
  CachedFlow* next = m_flow->get_next();
  if (next != nullptr && m_sequence >= m_flow->count()) {
    detach();
    attach(next);
  }
}

// Returns null when nothing is unread or the position is stale. The result points to m_record,
// which the next call overwrites.
CachedFlow::Iterator::Record* CachedFlow::Iterator::next() {
  hop();
  if (!positioned()) {
    forget_deferred();  // after a reset those marks mean nothing
    return nullptr;
  }
  if (m_flow->m_reuse) release_deferred();
  if (m_sequence >= m_flow->count()) return nullptr;
  return advance();
}

CachedFlow::Iterator::Record* CachedFlow::Iterator::advance() {
  // Move past every fully read segment (a segment the writer skipped is empty).
  while (m_offset == m_data_seg->used.load(std::memory_order_acquire)) {
    // Callers have checked that an unread record exists, so a used-up segment must have a
    // successor.
    VELO_ASSERT(m_data_seg->get_sibling() != NULL);
    Segment* done = m_data_seg;
    m_data_seg = done->get_sibling();
    m_offset = 0;
    if (m_flow->m_reuse) {
      // A segment with records may hold the one handed out last, so its release waits; an empty
      // one can be given up at once.
      if (done->count.load(std::memory_order_relaxed) > 0) {
        defer_left(done);
      } else {
        done->left.store(true, std::memory_order_release);
      }
    }
  }
  Segment* segment = m_data_seg;
  // Slot within the segment: sequence 107, first_index 5 and start 100 give k = 2.
  const int k = m_sequence - segment->first_index.load(std::memory_order_relaxed) - m_flow->start();
  VELO_ASSERT(k >= 0 && k < segment->count.load(std::memory_order_acquire));
  const uint16_t length = segment->record_length(k);
  VELO_ASSERT(m_offset + length <= segment->used.load(std::memory_order_relaxed));
  m_record.data = segment->data + m_offset;
  m_record.length = length;
  m_offset += length;
  if (m_listener != nullptr) m_listener->on_record(m_sequence, m_record.data, m_record.length);
  m_sequence += 1;
  return &m_record;
}

// May switch to the chained flow as a side effect. A stale position also counts as the end.
bool CachedFlow::Iterator::at_end() {
  hop();
  if (!positioned()) return true;
  return m_sequence >= m_flow->count();
}

}  // namespace VeloBase
