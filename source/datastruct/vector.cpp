/*
 * Maps an index to memory in two steps: a chain of index blocks, each starting with a link to the
 * next, holds pointers to element blocks, which hold the elements. locate() does this walk for
 * get, set and put and creates what is absent on the way. A null link or slot means "not yet
 * created", which relies on the blocks arriving zero-filled.
 */
#include "datastruct/vector.h"

#include <cstring>

#include "platform/assertion.h"

namespace VeloBase {

namespace {
constexpr int kVectorNodesPerBlock = 1024;
constexpr uint32_t kPointerSize = sizeof(char*);

int nodes_per_block(int node_per_block) { return node_per_block == 0 ? kVectorNodesPerBlock : node_per_block; }
uint32_t element_size(int obj_size) { return obj_size == 0 ? kPointerSize : static_cast<uint32_t>(obj_size); }

char* load_pointer(const char* at) {
  char* value;
  std::memcpy(&value, at, sizeof value);
  return value;
}
void store_pointer(char* at, const char* value) { std::memcpy(at, &value, sizeof value); }
}  // namespace

Vector::Vector(const int& obj_size, const int& node_per_block, const int& init_block, MemAllocator* allocator)
    : m_index_blocks(static_cast<uint32_t>(nodes_per_block(node_per_block)) * kPointerSize + kPointerSize,
                     static_cast<uint32_t>(nodes_per_block(node_per_block)) * kPointerSize + kPointerSize, allocator),
      m_element_blocks(element_size(obj_size) * static_cast<uint32_t>(nodes_per_block(node_per_block)) *
                           static_cast<uint32_t>(init_block == 0 ? 1 : init_block),
                       element_size(obj_size) * static_cast<uint32_t>(nodes_per_block(node_per_block)), allocator) {
  VELO_ASSERT(obj_size >= 0);
  VELO_ASSERT(node_per_block >= 0);
  VELO_ASSERT(init_block >= 0);
  m_index_blocks.start();
  m_element_blocks.start();
  m_obj_size = obj_size;
  m_node_per_block = nodes_per_block(node_per_block);
  // One index block covers node_per_block slots of node_per_block elements each, so 1024 gives
  // 1048576 elements.
  m_index_span = static_cast<uint64_t>(m_node_per_block) * static_cast<uint64_t>(m_node_per_block);
  m_element_block_size = element_size(obj_size) * static_cast<uint32_t>(m_node_per_block);
  m_index_block_size = static_cast<uint32_t>(m_node_per_block) * kPointerSize + kPointerSize;
  m_first_index_block = m_index_blocks.allocate(m_index_block_size);
}

Vector::~Vector() {
  m_element_blocks.release();
  m_index_blocks.release();
}

// With 4 nodes per block the span is 16, so index 37 follows 37 / 16 = 2 links, leaves 5, and
// takes slot 5 / 4 = 1. The caller then finds the element at position 37 % 4 = 1 of the returned
// block.
char* Vector::locate(const int& index) {
  VELO_ASSERT(index >= 0);
  const uint64_t i = static_cast<uint64_t>(index);
  char* index_block = m_first_index_block;
  for (uint64_t k = i / m_index_span; k > 0; --k) {
    char* next = load_pointer(index_block);
    if (next == nullptr) {
      next = m_index_blocks.allocate(m_index_block_size);
      store_pointer(index_block, next);
    }
    index_block = next;
  }
  char* slot = index_block + kPointerSize + (i % m_index_span) / static_cast<uint64_t>(m_node_per_block) * kPointerSize;
  char* element_block = load_pointer(slot);
  if (element_block == nullptr) {
    element_block = m_element_blocks.allocate(m_element_block_size);
    store_pointer(slot, element_block);
  }
  return element_block;
}

char* Vector::get(const int& index) {
  if (index < 0 || index >= m_count) return nullptr;
  char* block = locate(index);
  const int position = index % m_node_per_block;
  if (m_obj_size == 0) return load_pointer(block + position * kPointerSize);
  return block + static_cast<int64_t>(m_obj_size) * position;
}

// A null value is stored as such in a pointer vector, but leaves the bytes of an object vector's
// element as they are.
void Vector::store(char* block, int index, const char* value) {
  const int position = index % m_node_per_block;
  if (m_obj_size == 0) {
    store_pointer(block + position * kPointerSize, value);
  } else if (value != nullptr) {
    std::memcpy(block + static_cast<int64_t>(m_obj_size) * position, value, static_cast<size_t>(m_obj_size));
  }
}

void Vector::set(const int& index, const char* value) {
  VELO_ASSERT(index >= 0);
  // Fills the gap below index: with count 2, set(5) passes over 2, 3 and 4, creating their blocks
  // and nulling pointer slots, then stores 5 and ends with count 6.
  while (m_count < index) {
    char* block = locate(m_count);
    if (m_obj_size == 0) store(block, m_count, nullptr);
    m_count += 1;
  }
  store(locate(index), index, value);
  if (index >= m_count) m_count += 1;
}

void Vector::put(int index, const char* value) { store(locate(index), index, value); }

int Vector::index_block_count() const {
  int blocks = 0;
  // Follows the links without locate(), so counting creates no blocks.
  for (const char* block = m_first_index_block; block != nullptr; block = load_pointer(block)) ++blocks;
  return blocks;
}

}  // namespace VeloBase
