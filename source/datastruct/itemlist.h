#pragma once
// Doubly linked list of item pointers. The list owns its nodes, never the items.

namespace VeloBase {

struct ItemNode {
  void* item;  // the caller's pointer, not owned
  ItemNode* prev;
  ItemNode* next;
};

class ItemList {
 public:
  ItemList() = default;
  ~ItemList();
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;

  // Appends the item; returns its node.
  ItemNode* push_back(void* item);

  int count() const { return m_count; }
  ItemNode* head() const { return m_head; }
  ItemNode* tail() const { return m_tail; }

 private:
  int m_count = 0;
  ItemNode* m_head = nullptr;
  ItemNode* m_tail = nullptr;
};

}  // namespace VeloBase
