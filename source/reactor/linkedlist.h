#pragma once
// The intrusive doubly linked lists of a reactor (timers, polled handlers,
// channels): the links live in the nodes. Changed on the reactor's thread
// only; the count may be read from any thread.

#include <atomic>

namespace VeloBase {

template <class T, T* T::*Prev, T* T::*Next>
class LinkedList {
 public:
  T* head() const { return m_head; }
  int count() const { return m_count.load(std::memory_order_relaxed); }

  void push_front(T* node) {
    node->*Prev = nullptr;
    node->*Next = m_head;
    if (m_head != nullptr)
      m_head->*Prev = node;
    else
      m_tail = node;
    m_head = node;
    add_count(1);
  }

  void push_back(T* node) {
    node->*Next = nullptr;
    node->*Prev = m_tail;
    if (m_tail != nullptr)
      m_tail->*Next = node;
    else
      m_head = node;
    m_tail = node;
    add_count(1);
  }

  // A walk in progress goes on with the removed node's successor.
  void remove(T* node) {
    if (cursor == node) cursor = node->*Next;
    if (node->*Prev != nullptr)
      node->*Prev->*Next = node->*Next;
    else
      m_head = node->*Next;
    if (node->*Next != nullptr)
      node->*Next->*Prev = node->*Prev;
    else
      m_tail = node->*Prev;
    node->*Prev = node->*Next = nullptr;
    add_count(-1);
  }

  // The next node of a walk that may remove nodes as it goes: set it to the
  // successor before serving each node, continue with it afterwards.
  T* cursor = nullptr;

 private:
  void add_count(int delta) { m_count.store(m_count.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed); }

  T* m_head = nullptr;
  T* m_tail = nullptr;
  std::atomic<int> m_count{0};
};

}  // namespace VeloBase
