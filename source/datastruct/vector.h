#pragma once
// Growable array of fixed-size elements (or of pointers) addressed through a
// chain of index blocks. Elements never move: an element's address stays valid
// for the vector's life. Memory comes in zero-filled blocks and is released only
// when the vector is destroyed.

#include <cstdint>

#include "memmanage/blocklist.h"

namespace VeloBase {

class MemAllocator;

class Vector {
 public:
  // obj_size: element size in bytes; 0 makes a vector of pointers, which stores
  // the caller's pointers and never copies what they point to.
  // node_per_block: elements per element block and slots per index block (0: 1024).
  // init_block: the first element block holds this many blocks' worth (0: 1).
  Vector(const int& obj_size, const int& node_per_block, const int& init_block, MemAllocator* allocator);
  ~Vector();
  Vector(const Vector&) = delete;
  Vector& operator=(const Vector&) = delete;

  // The element's address (object vector) or the stored pointer (pointer
  // vector); null when index is outside 0 .. count() - 1.
  char* get(const int& index);
  // Stores at index, growing the vector to index + 1 when needed. An object
  // vector copies obj_size bytes from value (a null value leaves the element).
  void set(const int& index, const char* value);
  // Stores at index without touching the count and without a bound check;
  // appending is put(count(), v) followed by set_count(count() + 1).
  void put(int index, const char* value);
  // The element block that holds index, creating missing index and element blocks.
  char* locate(const int& index);

  int count() const { return m_count; }
  void set_count(int count) { m_count = count; }
  int obj_size() const { return m_obj_size; }
  int node_per_block() const { return m_node_per_block; }
  // Index blocks in the chain (for inspection).
  int index_block_count() const;

 private:
  void store(char* block, int index, const char* value);

  BlockList m_index_blocks;
  BlockList m_element_blocks;
  int m_obj_size;
  int m_node_per_block;
  uint64_t m_index_span;
  uint32_t m_element_block_size;
  uint32_t m_index_block_size;
  char* m_first_index_block;
  int m_count = 0;
};

}  // namespace VeloBase
