/*
 * Implements the hash map: a key is hashed, reduced modulo the fixed bucket count and looked up
 * along that bucket's chain with the compare function. Both constructors take their block sizes
 * from the node size and end in setup(), which must run before the first insert. Insert cuts a
 * node from the block memory and puts it at the head of its chain, while remove only unlinks it.
 * Iterators read the map's buckets directly. A hash and compare pair has to agree: keys that
 * compare equal must hash equally, or lookup searches the wrong chain.
 */
#include "datastruct/map.h"

#include <cstring>
#include <new>

#include "platform/assertion.h"

namespace VeloBase {

namespace {

// Must stay in ascending order, because bucket_count_for() takes the first entry that is large
// enough.
constexpr uint32_t kBucketCounts[] = {
    53u,        97u,        193u,       389u,        769u,        1543u,       3079u,
    6151u,      12289u,     24593u,     49157u,      98317u,      196613u,     393241u,
    786433u,    1572869u,   3145739u,   6291469u,    12582917u,   25165843u,   50331653u,
    100663319u, 201326611u, 402653189u, 805306457u,  1610612741u, 3221225473u, 4294967291u};

constexpr int kMapNodesPerBlock = 1024;
constexpr uint32_t kNodeHeader = sizeof(MapNode);
static_assert(kNodeHeader == 24, "a map node header is three pointer-sized words");

// Keys arrive as untyped addresses with no promise of alignment, so the value is copied out with
// memcpy rather than read through a cast pointer.
template <typename T>
T read_key(const void* key) {
  T value;
  std::memcpy(&value, key, sizeof value);
  return value;
}

template <typename T>
int order(T stored, T key) {
  return stored < key ? -1 : (key < stored ? 1 : 0);  // unordered floats compare equal
}

// Hash and compare of one key representation. Widen gives the 32-bit value
// that the scalar hash sees (zero- or sign-extended as the type says).
template <typename T>
uint32_t scalar_hash_of(const void* key) {
  // Going through int64_t makes the widening follow the sign of T: an int8_t of -1 is hashed as
  // 0xFFFFFFFF, a uint8_t of 255 as 0x000000FF.
  if constexpr (sizeof(T) == 8) {
    return map_scalar_hash64(static_cast<uint64_t>(read_key<T>(key)));
  } else {
    return map_scalar_hash(static_cast<uint32_t>(static_cast<int64_t>(read_key<T>(key))));
  }
}
template <typename T>
int compare_of(const void* stored, const void* key) {
  return order(read_key<T>(stored), read_key<T>(key));
}

// The float is widened to double first, so it hashes the same eight bytes as double_hash does for
// an equal double.
uint32_t float_hash(const void* key) {
  const double value = read_key<float>(key);
  unsigned char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  return map_byte_hash(bytes, sizeof bytes);
}
uint32_t double_hash(const void* key) { return map_byte_hash(static_cast<const unsigned char*>(key), 8); }
uint32_t string_hash(const void* key) {
  const auto* text = static_cast<const unsigned char*>(key);
  return map_byte_hash(text, std::strlen(static_cast<const char*>(key)));
}
int string_compare(const void* stored, const void* key) {
  const int result = std::strcmp(static_cast<const char*>(stored), static_cast<const char*>(key));
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

struct BuiltinPair {
  MapHash hash;
  MapCompare compare;
};

// Indexed by ValueType code. The unsigned 32- and 64-bit codes share the
// signed pair, so they order their keys as signed numbers.
constexpr BuiltinPair kBuiltinPairs[] = {
    {nullptr, nullptr},                                         // 0: none
    {scalar_hash_of<uint8_t>, compare_of<uint8_t>},             // VT_UINT8
    {scalar_hash_of<uint16_t>, compare_of<uint16_t>},           // VT_UINT16
    {scalar_hash_of<int32_t>, compare_of<int32_t>},             // VT_UINT32
    {scalar_hash_of<int64_t>, compare_of<int64_t>},             // VT_UINT64
    {scalar_hash_of<int8_t>, compare_of<int8_t>},               // VT_INT8
    {scalar_hash_of<int16_t>, compare_of<int16_t>},             // VT_INT16
    {scalar_hash_of<int32_t>, compare_of<int32_t>},             // VT_INT32
    {scalar_hash_of<int64_t>, compare_of<int64_t>},             // VT_INT64
    {float_hash, compare_of<float>},                            // VT_FLOAT
    {double_hash, compare_of<double>},                          // VT_DOUBLE
    {scalar_hash_of<int8_t>, compare_of<int8_t>},               // VT_CHAR
    {string_hash, string_compare},                              // VT_STRING
};
// builtin_hash() and builtin_compare() index the table directly with the type code, so a new code
// needs a row here at the matching position.
static_assert(sizeof kBuiltinPairs / sizeof kBuiltinPairs[0] == kLastValueType + 1);

// The key copy gets at least one spare zero byte behind it, so a copied text
// key always ends in a NUL even when it fills its key_size; the node size is
// rounded to keep nodes aligned.
uint32_t node_size_for(int key_size) {
  // For example, key_size 7 gives 24 + 8 = 32 bytes and key_size 8 gives 24 + 16 = 40, since the
  // spare byte no longer fits in the first eight.
  return kNodeHeader + ((static_cast<uint32_t>(key_size) + 1u + 7u) & ~7u);
}
// Zero selects the default for either count: nodes of 40 bytes with both arguments 0 give 1024 *
// 40 * 1 = 40960 bytes.
uint32_t block_bytes(uint32_t node_size, int node_per_block, int init_block) {
  const uint32_t nodes = static_cast<uint32_t>(node_per_block == 0 ? kMapNodesPerBlock : node_per_block);
  return nodes * node_size * static_cast<uint32_t>(init_block == 0 ? 1 : init_block);
}

}  // namespace

// Setting bit 8 keeps the factor from being zero, and the shift folds the upper half of the square
// into the lower. Value 1 gives w = 257, p = 66049 (0x10201) and the hash 0x10200 = 66048, which
// is bucket 10 of 53. Values that differ only in bit 8 collide and are told apart by the compare
// function.
uint32_t map_scalar_hash(uint32_t value) {
  const uint32_t w = value | 0x100u;
  const uint32_t p = w * w;
  return p ^ (p >> 16);
}

// The square is kept in 64 bits, so its bits 32 to 47 also reach the result through the shift.
// Below 65536 the square fits in 32 bits and the hash equals that of map_scalar_hash().
uint32_t map_scalar_hash64(uint64_t value) {
  const uint64_t w = value | 0x100u;
  const uint64_t p = w * w;
  return static_cast<uint32_t>(p ^ (p >> 16));
}

// Each byte is sign-extended and marked with its position through m, then squared into a rotated
// running hash. The single byte 0x41 gives b = 0x141 = 321 and h = 103041, and the final fold
// makes it 103040. Length 0 gives 0.
uint32_t map_byte_hash(const unsigned char* bytes, uint64_t length) {
  uint32_t h = 0;
  uint32_t m = 256;
  for (uint64_t i = 0; i < length; ++i) {
    const uint32_t b = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(bytes[i]))) | m;
    m += 256;
    const uint32_t s = (b ^ (b >> 2)) & 15u;
    // A rotation by 0 is handled apart because h >> 32 is undefined for a 32-bit value.
    const uint32_t rotated = s == 0 ? h : ((h << s) | (h >> (32 - s)));
    h = rotated ^ (b * b);
  }
  return h ^ (h >> 16);
}

MapHash Map::builtin_hash(int type) {
  return type >= kFirstValueType && type <= kLastValueType ? kBuiltinPairs[type].hash : nullptr;
}

MapCompare Map::builtin_compare(int type) {
  return type >= kFirstValueType && type <= kLastValueType ? kBuiltinPairs[type].compare : nullptr;
}

// A hint of 100 gives 193 and a hint of 0 gives 53, so the count is never zero and the modulo in
// the lookups is always defined.
uint32_t Map::bucket_count_for(unsigned hint) {
  for (uint32_t count : kBucketCounts) {
    if (count >= hint) return count;
  }
  return hint;
}

// The node size is computed anew for m_nodes instead of read from m_node_size, because m_nodes is
// declared first and so is initialised before that member holds a value.
Map::Map(ValueType type, const unsigned& bucket_hint, const int& key_size, const int& node_per_block,
         const int& init_block, MemAllocator* allocator)
    : m_nodes(block_bytes(node_size_for(key_size), node_per_block, init_block),
              block_bytes(node_size_for(key_size), node_per_block, 1), allocator),
      m_hash(builtin_hash(type)),
      m_compare(builtin_compare(type)),
      m_key_size(key_size),
      m_node_size(node_size_for(key_size)),
      m_text_keys(type == VT_STRING) {
  VELO_ASSERT(key_size > 0);
  if (m_hash == nullptr) VELO_ASSERT(false);
  setup(bucket_hint, node_per_block, init_block);
}

// m_text_keys stays false here, so with a nonzero key_size exactly that many bytes are read from
// each inserted key, even if the caller's pair treats it as text.
Map::Map(MapHash hash, MapCompare compare, const unsigned& bucket_hint, const int& key_size,
         const int& node_per_block, const int& init_block, MemAllocator* allocator)
    : m_nodes(block_bytes(node_size_for(key_size), node_per_block, init_block),
              block_bytes(node_size_for(key_size), node_per_block, 1), allocator),
      m_hash(hash),
      m_compare(compare),
      m_key_size(key_size),
      m_node_size(node_size_for(key_size)) {
  VELO_ASSERT(key_size >= 0);
  VELO_ASSERT(hash != NULL && compare != NULL);
  setup(bucket_hint, node_per_block, init_block);
}

void Map::setup(const unsigned& bucket_hint, const int& node_per_block, const int& init_block) {
  VELO_ASSERT(node_per_block >= 0);
  VELO_ASSERT(init_block >= 0);
  m_nodes.start();
  m_bucket_count = bucket_count_for(bucket_hint);
  // The trailing parentheses zero the array; a null bucket is what marks an empty chain.
  m_buckets = new MapNode*[m_bucket_count]();
}

// Nodes are never deleted singly: they have nothing to destroy, and their memory goes with the
// blocks. The values stay the caller's.
Map::~Map() {
  delete[] m_buckets;
  m_nodes.release();
}

MapNode* Map::lookup(const void* key, uint32_t bucket) const {
  for (MapNode* node = m_buckets[bucket]; node != nullptr; node = node->next) {
    if (m_compare(node->key, key) == 0) return node;
  }
  return nullptr;
}

void* Map::find(const void* key) const {
  MapNode* node = lookup(key, m_hash(key) % m_bucket_count);
  return node != nullptr ? node->value : nullptr;
}

// A key already present keeps its node and stored key; only the value changes, and no memory is
// taken.
void* Map::insert(const void* key, void* value) {
  const uint32_t bucket = m_hash(key) % m_bucket_count;
  if (MapNode* node = lookup(key, bucket)) {
    void* previous = node->value;
    node->value = value != nullptr ? value : const_cast<void*>(node->key);
    return previous;
  }
  char* piece = m_nodes.allocate(m_node_size);
  auto* node = new (piece) MapNode{key, nullptr, nullptr};
  if (m_key_size != 0 && key != nullptr) {
    char* copy = piece + kNodeHeader;
    // A text key is copied up to its NUL (the rest of the copy stays zero).
    const size_t length = m_text_keys ? strnlen(static_cast<const char*>(key), static_cast<size_t>(m_key_size))
                                      : static_cast<size_t>(m_key_size);
    std::memcpy(copy, key, length);
    node->key = copy;
  }
  node->value = value != nullptr ? value : const_cast<void*>(node->key);
  // New nodes go to the head of the chain, so a walk meets the newest entry of a bucket first.
  node->next = m_buckets[bucket];
  m_buckets[bucket] = node;
  return nullptr;
}

void* Map::remove(const void* key) {
  const uint32_t bucket = m_hash(key) % m_bucket_count;
  MapNode* previous = nullptr;
  for (MapNode* node = m_buckets[bucket]; node != nullptr; previous = node, node = node->next) {
    if (m_compare(node->key, key) != 0) continue;
    if (previous != nullptr) {
      previous->next = node->next;
    } else {
      m_buckets[bucket] = node->next;
    }
    // For an entry inserted with a null value into a map that copies keys, this is the address of
    // the key copy. Its bytes remain after the removal, as only the header fields are cleared.
    void* value = node->value;
    node->key = nullptr;
    node->value = nullptr;
    node->next = nullptr;
    return value;
  }
  return nullptr;
}

void Map::clear() {
  for (uint32_t bucket = 0; bucket < m_bucket_count; ++bucket) {
    for (MapNode* node = m_buckets[bucket]; node != nullptr;) {
      // The link has to be read before the node's fields are cleared, or the rest of the chain
      // would be lost.
      MapNode* next = node->next;
      node->key = nullptr;
      node->value = nullptr;
      node->next = nullptr;
      node = next;
    }
    m_buckets[bucket] = nullptr;
  }
  // Rewinding comes after the buckets are emptied, since later inserts reuse this memory and no
  // chain may still lead into it.
  m_nodes.rewind();
}

// Only the key's address is kept, so the key must outlive the iterator. In key mode the bucket
// count of 0 holds the walk to the one chain that reset() picks.
Map::Iterator::Iterator(Map* map, const void* key, const bool& return_nodes)
    : m_return_nodes(return_nodes),
      m_key(key),
      m_map(map),
      m_compare(map->m_compare),
      m_bucket(0),
      m_bucket_count(key == nullptr ? map->m_bucket_count : 0),
      m_buckets(key == nullptr ? map->m_buckets : nullptr),
      m_current(nullptr) {
  reset();
}

void Map::Iterator::reset() {
  m_bucket = 0;
  m_current = m_key == nullptr ? m_buckets[0] : m_map->m_buckets[m_map->bucket_of(m_key)];
}

// This also moves the cursor: when a chain is used up it goes on to the next bucket that has a
// node, and next() relies on that to have a node to read.
bool Map::Iterator::at_end() {
  if (m_current != nullptr) return false;
  while (m_bucket + 1 < m_bucket_count) {
    ++m_bucket;
    m_current = m_buckets[m_bucket];
    if (m_current != nullptr) return false;
  }
  return true;
}

void* Map::Iterator::next() {
  if (at_end()) return nullptr;
  if (m_key != nullptr) {
    while (m_compare(m_current->key, m_key) != 0) {
      m_current = m_current->next;
      if (at_end()) return nullptr;
    }
  }
  MapNode* node = m_current;
  m_current = node->next;
  return m_return_nodes ? static_cast<void*>(node) : node->value;
}

}  // namespace VeloBase
