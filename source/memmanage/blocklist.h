#pragma once
// A chain of large zero-filled blocks carved by bumping a `used` mark. Memory
// goes back only when the whole list is released (with the owning container).

#include <cstdint>

namespace VeloBase {

class MemAllocator;

class BlockList {
 public:
  struct Block {
    char* data;     // the block's bytes (right after this header with an allocator)
    uint32_t size;  // bytes of data
    uint32_t used;  // bytes handed out from the front
    bool left;      // may be recycled (lists with recycling only)
    Block* next;
  };
  static_assert(sizeof(Block) == 32, "block header is 32 bytes");

  // first_size: the first block (allocated by the owner through new_block);
  // later_size: the minimum size of each later block.
  BlockList(uint32_t first_size, uint32_t later_size, MemAllocator* allocator, bool recycle = false);
  ~BlockList();
  BlockList(const BlockList&) = delete;
  BlockList& operator=(const BlockList&) = delete;

  // A fresh unlinked block of `size` bytes, used 0, not left.
  Block* new_block(const uint32_t& size);
  // Allocates the first block (m_first_size bytes): head = tail = current.
  void start();
  // size bytes from the list, zero-filled when first handed out.
  char* allocate(const uint32_t& size);
  // Hands the memory out again from the start of the first block: every
  // block's used bytes are zeroed (memory stays zero-filled when handed out)
  // and its used count and left flag cleared.
  void rewind();
  // Frees every block unless an allocator owns them; the list is then empty.
  void release();

  uint32_t first_size() const { return m_first_size; }
  uint32_t later_size() const { return m_later_size; }
  Block* head() const { return m_head; }
  Block* tail() const { return m_tail; }
  Block* current() const { return m_current; }

 private:
  uint32_t m_first_size;
  uint32_t m_later_size;
  MemAllocator* m_allocator;
  bool m_recycle;
  Block* m_head = nullptr;
  Block* m_tail = nullptr;
  Block* m_current = nullptr;
};

}  // namespace VeloBase
