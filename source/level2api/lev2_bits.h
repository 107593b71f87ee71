#pragma once
// Flag-word helpers of the level-2 module, on 32-bit words (the base library's take 64-bit
// words). A null flags pointer is left alone.

#include <cstdint>

namespace VELOLEV2API {

inline void set_bits(const std::uint32_t& mask, std::uint32_t* flags) {
  if (flags != nullptr) *flags |= mask;
}

inline void clear_bits(const std::uint32_t& mask, std::uint32_t* flags) {
  if (flags != nullptr) *flags &= ~mask;
}

// True when flags and mask share a bit.
inline bool test_bits(const std::uint32_t& flags, const std::uint32_t& mask) { return (flags & mask) != 0; }

}  // namespace VELOLEV2API
