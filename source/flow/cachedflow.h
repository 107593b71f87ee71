#pragma once
// Append-only store of variable-length records numbered from a start index,
// kept in large segments and read in place. One writer thread reserves and
// commits records; readers on other threads keep only their position and are
// woken through their Inform on every commit. A flow can be continued by later
// generations, to which readers pass by themselves once they have read the
// older one out.

#include <atomic>
#include <cstdint>

#include "reactor/inform.h"
#include "reactor/thread.h"

namespace VeloBase {

class MemAllocator;

class Counter {
 public:
  virtual ~Counter() = default;
  // The index that the next record will get.
  virtual int count() const = 0;
};

// Told of each record appended to a flow or read by an iterator.
class FlowListener {
 public:
  virtual ~FlowListener() = default;
  virtual void on_record(const int& index, char* data, const uint16_t& length) = 0;
};

// One reader registered with a flow's producer.
class Consumer {
 public:
  Consumer(int index, Inform* inform) : m_index(index), m_inform(inform) {}
  virtual ~Consumer() = default;

  int m_index;  // slot in the producer; -1 once removed
  Inform* m_inform;
};

// Wakes the registered readers of a flow on every commit.
class Producer {
 public:
  static constexpr int kMaxConsumers = 128;

  Producer() = default;
  virtual ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // A new registration in the next free slot, or null when 128 are registered
  // (that reader is then never woken).
  Consumer* add_consumer(Inform* inform);
  // Deletes the consumer; the last registration moves into its slot.
  void remove_consumer(Consumer* consumer);
  // Calls notify(true) on every registered Inform, in slot order, under the mutex.
  void notify_all();

  int consumer_count();
  Consumer* consumer_at(int slot);

 private:
  Mutex m_mutex;
  int m_count = 0;
  Consumer* m_consumers[kMaxConsumers] = {};
};

// One block of records. Records lie back to back from the start of data; the
// 16-bit length of record k of the segment is stored at data + size - 2(k + 1).
struct Segment {
  char* data;
  uint32_t size;
  std::atomic<uint32_t> used;      // bytes of record data written from the front
  std::atomic<int> first_index;    // flow index (from the start) of the first record
  std::atomic<int> count;          // records in the segment
  std::atomic<bool> left;          // the reader of a reusing flow has moved past it
  std::atomic<Segment*> sibling;   // the next segment

  Segment* get_sibling() const { return sibling.load(std::memory_order_acquire); }
  uint16_t record_length(int k) const;
};

// How a flow is built; what is left out takes the default.
struct FlowOptions {
  int first_segment_size = 0;
  int later_segment_size = 0;
  MemAllocator* allocator = nullptr;  // null: segments of their own memory
  FlowListener* listener = nullptr;   // told of each record appended
  int start = 0;                      // the index of the first record
  bool reuse = false;                 // segments that the flow's single reader has left are recycled
  const char* name = nullptr;
};

class CachedFlow : public Counter {
 public:
  class Iterator;

  explicit CachedFlow(const FlowOptions& options);
  // Deletes the later generations, then the segments and the consumers.
  ~CachedFlow() override;
  CachedFlow(const CachedFlow&) = delete;
  CachedFlow& operator=(const CachedFlow&) = delete;

  // Room for a record of up to `length` bytes; opens the reservation.
  char* reserve(const uint16_t& length);
  // Commits the next `length` bytes of the open reservation as the next
  // record; returns its index. A reservation may be committed as several
  // consecutive records while it lasts. A full flow stops the process: the
  // writer checks full() first where the count comes from outside.
  int append(const uint16_t& length);
  // m_start plus the records appended (published to readers on other threads).
  int count() const override;
  // Indexes are ints: a flow whose count has reached kMaxCount takes no
  // record more (a start near it comes from a peer's count).
  static constexpr int kMaxCount = INT32_MAX;
  bool full() const { return count() >= kMaxCount; }
  // Forgets every record and restarts numbering at start; readers must seek again.
  void reset(const int& start);

  // Generations: the next one (null until chained). chain_next takes
  // ownership and publishes the new generation to readers on other threads.
  CachedFlow* get_next() const { return m_next.load(std::memory_order_acquire); }
  void chain_next(CachedFlow* next);
  CachedFlow* newest_generation();

  Producer& producer() { return m_producer; }
  const char* name() const { return m_name; }
  int start() const { return m_start.load(std::memory_order_acquire); }
  bool reuse() const { return m_reuse; }
  int first_segment_size() const { return static_cast<int>(m_first_size); }
  int later_segment_size() const { return static_cast<int>(m_later_size); }
  MemAllocator* allocator() const { return m_allocator; }
  FlowListener* listener() const { return m_listener; }
  // The options this flow was built with, starting at `start`.
  FlowOptions options(int start) const;

  // Inspection of the segment chain (writer's thread, or while no writer runs).
  const Segment* head_segment() const { return m_head; }
  const Segment* tail_segment() const { return m_tail; }
  const Segment* current_segment() const { return m_current; }
  int segment_count() const;

 private:
  friend class Iterator;

  Segment* new_segment(uint32_t size);
  void free_segment(Segment* segment);
  void recycle_head();
  uint32_t epoch() const { return m_epoch.load(std::memory_order_acquire); }

  char m_name[256];
  std::atomic<CachedFlow*> m_next{nullptr};
  Producer m_producer;

  // The segment list.
  std::atomic<int> m_record_count{0};
  uint32_t m_first_size;
  uint32_t m_later_size;
  MemAllocator* m_allocator;
  Segment* m_head = nullptr;
  Segment* m_tail = nullptr;
  Segment* m_current = nullptr;
  // Guards the chain's order against a reader's seek: recycling (writer) and
  // seeking and resetting walk or change the chain only while holding it.
  Mutex m_chain_lock;
  // Raised by every reset: a reader positioned before it reads nothing until it seeks again.
  std::atomic<uint32_t> m_epoch{0};

  FlowListener* m_listener;
  bool m_reuse;
  uint16_t m_cur_node_size = 0;
  std::atomic<int> m_start;
};

class CachedFlow::Iterator {
 public:
  struct Record {
    char* data;
    uint16_t length;
  };

  // Registers a consumer with the Inform (when given) and seeks the flow's
  // start. The flow (and its chain) must outlive the iterator.
  Iterator(CachedFlow* flow, Inform* inform, FlowListener* listener);
  virtual ~Iterator();
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;

  // Positions the iterator before record `index`; false (and nothing changed)
  // when the flow does not hold that position: outside start .. count, or, in
  // a reusing flow, a record whose segment has been recycled.
  bool seek(const int& index);
  // The next record, or null when none is available. The record lies in the
  // flow's segment; in a reusing flow its segment becomes recyclable only
  // after the reader has moved past it and then asked for one more record (so
  // a record handed out stays intact until the call after the next one).
  Record* next();
  bool at_end();

  CachedFlow* flow() const { return m_flow; }
  int sequence() const { return m_sequence; }
  Consumer* consumer() const { return m_consumer; }

 private:
  void hop();
  void detach();
  void attach(CachedFlow* flow);
  bool positioned() const;
  void position(Segment* segment, uint32_t offset, int sequence);
  void release_deferred();
  void defer_left(Segment* segment);
  void forget_deferred();
  Record* advance();  // reads the next record, which must exist

  CachedFlow* m_flow = nullptr;
  Inform* m_inform;
  int m_sequence = 0;
  FlowListener* m_listener;
  Segment* m_data_seg = nullptr;
  uint32_t m_offset = 0;
  Record m_record = {nullptr, 0};
  Consumer* m_consumer = nullptr;
  uint32_t m_epoch = 0;
  // Segments of a reusing flow that the reader has moved past but whose last
  // records may still be in use by the caller: marked left on the next call.
  static constexpr int kDeferred = 4;
  Segment* m_deferred[kDeferred] = {};
};

}  // namespace VeloBase
