#pragma once
// Taking a lock word that is held for a few instructions at a time: spin on
// a compare-and-exchange, and step aside once the wait grows long, so that a
// holder that lost its processor gets it back instead of every waiter burning
// its time slice.

#include <atomic>
#include <cstdint>

#include "platform/thread.h"

namespace VeloBase::plat {

inline void spin_acquire(std::atomic<std::uint32_t>& word, std::uint32_t free_value, std::uint32_t held_value) {
  int spins = 0;
  for (;;) {
    std::uint32_t expected = free_value;
    if (word.compare_exchange_weak(expected, held_value, std::memory_order_acquire, std::memory_order_relaxed)) return;
    while (word.load(std::memory_order_relaxed) != free_value) {
      if (++spins > 64) yield_thread();
    }
  }
}

}  // namespace VeloBase::plat
