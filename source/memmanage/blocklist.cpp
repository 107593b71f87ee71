/*
 * Serves small requests from a chain of blocks, moving forward from the current block and
 * appending a new one when no later block has room. Blocks come from the heap or, when given, from
 * a MemAllocator, and that choice decides who frees them. rewind makes the chain reusable, while
 * release empties it.
 */
#include "memmanage/blocklist.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "memmanage/memallocator.h"

namespace VeloBase {

BlockList::BlockList(uint32_t first_size, uint32_t later_size, MemAllocator* allocator, bool recycle)
    : m_first_size(first_size), m_later_size(later_size), m_allocator(allocator), m_recycle(recycle) {}

BlockList::~BlockList() { release(); }

BlockList::Block* BlockList::new_block(const uint32_t& size) {
  if (m_allocator != nullptr) {
    // Header and data share one piece: 1000 bytes take 1032 from the allocator, with the data
    // starting at byte 32.
    char* piece = m_allocator->allocate(size + static_cast<uint32_t>(sizeof(Block)));
    return new (piece) Block{piece + sizeof(Block), size, 0, false, nullptr};
  }
  return new Block{new char[size](), size, 0, false, nullptr};
}

void BlockList::start() {
  Block* first = new_block(m_first_size);
  m_head = m_tail = m_current = first;
}

char* BlockList::allocate(const uint32_t& size) {
  // A left head block is moved to the tail and reused with its old bytes still in it; the current
  // block is never taken this way.
  if (m_recycle && m_head != nullptr && m_head != m_current && m_head->left) {
    Block* block = m_head;
    m_head = block->next;
    block->used = 0;
    block->left = false;
    block->next = nullptr;
    m_tail->next = block;
    m_tail = block;
  }
  for (Block* block = m_current; block != nullptr; block = block->next) {
    // The 64-bit sum keeps used + size from wrapping past a large request.
    if (static_cast<uint64_t>(block->used) + size <= block->size) {
      m_current = block;
      char* piece = block->data + block->used;
      block->used += size;
      return piece;
    }
  }
  // A request above m_later_size gets a block of exactly its own size.
  Block* block = new_block(std::max(m_later_size, size));
  if (m_tail != nullptr) {
    m_tail->next = block;
  } else {
    m_head = block;
  }
  m_tail = m_current = block;
  block->used = size;
  return block->data;
}

void BlockList::rewind() {
  for (Block* block = m_head; block != nullptr; block = block->next) {
    // Clearing just the used part is enough, as the bytes behind it have not been handed out since
    // they were last zero.
    std::memset(block->data, 0, block->used);
    block->used = 0;
    block->left = false;
  }
  m_current = m_head;
}

void BlockList::release() {
  Block* block = m_head;
  m_head = m_tail = m_current = nullptr;
  if (m_allocator != nullptr) return;
  while (block != nullptr) {
    Block* next = block->next;
    delete[] block->data;
    delete block;
    block = next;
  }
}

}  // namespace VeloBase
