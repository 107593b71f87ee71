#pragma once
// The machine's network adapters as the order-entry API needs them: each
// adapter's hardware address and its IPv4 addresses, in the system's interface
// order. Loopback interfaces are left out.

#include <cstddef>
#include <cstdint>

namespace VeloBase::plat {

struct Adapter {
  static constexpr int kMaxAddresses = 8;
  char name[32];
  std::uint8_t mac[6];            // zero when the interface has none
  int address_count;
  std::uint32_t addresses[kMaxAddresses];  // host order; the first kMaxAddresses only
};

// Fills at most `max` adapters; returns how many were filled (0 when the list
// cannot be read). Never writes past `max`.
int list_adapters(Adapter* out, int max);

}  // namespace VeloBase::plat
