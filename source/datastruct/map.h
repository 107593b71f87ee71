#pragma once
// Chained hash map from a key to one pointer-sized value. The key type is
// chosen by a ValueType code (built-in hash and compare pair) or by a pair of
// the caller's. Keys of a fixed size are copied into the map's nodes; nodes
// are bump-allocated in large blocks: a removed entry's node is not reused,
// clear() rewinds the blocks for reuse, and the memory goes back when the map
// is destroyed. The bucket count is fixed at construction.

#include <cstdint>

#include "datastruct/iterator.h"
#include "datastruct/valuetype.h"
#include "memmanage/blocklist.h"

namespace VeloBase {

class MemAllocator;

// Hash of the key at `key` (or of the opaque key value itself in a map that
// stores key arguments unchanged).
using MapHash = uint32_t (*)(const void* key);
// 0 when equal, negative when the stored key orders first, positive otherwise.
using MapCompare = int (*)(const void* stored, const void* key);

struct MapNode {
  const void* key;  // the node's own key copy, or the caller's key argument
  void* value;
  MapNode* next;    // bucket chain
  // the key copy follows
};

class Map {
 public:
  // Built-in pair for `type`; key_size must be greater than 0 (keys are copied).
  Map(ValueType type, const unsigned& bucket_hint, const int& key_size, const int& node_per_block,
      const int& init_block, MemAllocator* allocator);
  // The caller's pair; key_size 0 stores the key argument itself.
  Map(MapHash hash, MapCompare compare, const unsigned& bucket_hint, const int& key_size,
      const int& node_per_block, const int& init_block, MemAllocator* allocator);
  ~Map();
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // The value stored for the key, or 0 when it is absent.
  void* find(const void* key) const;
  // Stores value for the key; returns the value it replaces, or 0 when the key
  // was new. A value of 0 stores the address of the node's key instead, so a
  // key inserted with 0 is found with a non-null value (a Map serves as a set).
  void* insert(const void* key, void* value);
  // Unlinks the key's entry and returns its value, or 0 when the key is
  // absent. The node's memory is not reused before clear().
  void* remove(const void* key);
  // Empties the map and rewinds its node memory, so that later inserts take
  // nodes from the start of the first block again. Values are not freed.
  void clear();

  // A walk over the entries of a map: every entry (key null), bucket by
  // bucket and within a bucket from its head, or the entries of one key. It
  // returns the nodes (return_nodes true) or their values. The map must not
  // change during the walk.
  class Iterator : public ResetIterator {
   public:
    Iterator(Map* map, const void* key, const bool& return_nodes);
    bool at_end() override;
    // The next node or value, or null at the end.
    void* next() override;
    // Back to the first entry.
    virtual void reset();

   private:
    bool m_return_nodes;
    const void* m_key;
    Map* m_map;
    MapCompare m_compare;
    uint32_t m_bucket;
    uint32_t m_bucket_count;  // 0 in key mode
    MapNode** m_buckets;      // null in key mode
    MapNode* m_current;
  };

  uint32_t bucket_count() const { return m_bucket_count; }
  int key_size() const { return m_key_size; }
  uint32_t bucket_of(const void* key) const { return m_hash(key) % m_bucket_count; }

  // The bucket count a hint gives: the first table entry >= hint, or the
  // hint itself above the table.
  static uint32_t bucket_count_for(unsigned hint);
  // The built-in pair of a type code (null for codes outside 1..12).
  static MapHash builtin_hash(int type);
  static MapCompare builtin_compare(int type);

 private:
  void setup(const unsigned& bucket_hint, const int& node_per_block, const int& init_block);
  MapNode* lookup(const void* key, uint32_t bucket) const;

  BlockList m_nodes;
  MapHash m_hash;
  MapCompare m_compare;
  uint32_t m_bucket_count = 0;
  int m_key_size;
  uint32_t m_node_size;  // node header and key copy, rounded to keep nodes aligned
  bool m_text_keys = false;  // VT_STRING keys: copied up to their NUL
  MapNode** m_buckets = nullptr;
};

// The built-in hash functions, also usable on their own.
uint32_t map_scalar_hash(uint32_t value);
uint32_t map_scalar_hash64(uint64_t value);
uint32_t map_byte_hash(const unsigned char* bytes, uint64_t length);

}  // namespace VeloBase
