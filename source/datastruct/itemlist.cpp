/*
 * Appends nodes at the tail and frees them from the tail backwards on destruction, keeping head,
 * tail and count in step; the items themselves are left alone.
 */
#include "datastruct/itemlist.h"

namespace VeloBase {

ItemNode* ItemList::push_back(void* item) {
  auto* node = new ItemNode{item, m_tail, nullptr};
  if (m_tail != nullptr) {
    m_tail->next = node;
  } else {
    m_head = node;
  }
  m_tail = node;
  m_count += 1;
  return node;
}

ItemList::~ItemList() {
  while (m_tail != nullptr) {
    ItemNode* node = m_tail;
    m_tail = node->prev;
    if (m_tail != nullptr) {
      m_tail->next = nullptr;
    } else {
      m_head = nullptr;
    }
    delete node;
    m_count -= 1;
  }
}

}  // namespace VeloBase
