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

// One IPv4 interface as the multicast transport chooses among them: the
// interface's first IPv4 address and its mask (host order), and what kind of
// link it is. Every interface with an IPv4 address is listed, loopback ones
// included (marked), in the system's interface order.
struct Ipv4Interface {
  char name[32];
  std::uint32_t address;
  std::uint32_t mask;
  bool ethernet;  // an Ethernet-type link (wired or wireless)
  bool loopback;
};

// Fills at most `max` entries; returns how many were filled, or -1 when the
// system's list cannot be read. Never writes past `max`.
int list_ipv4_interfaces(Ipv4Interface* out, int max);

}  // namespace VeloBase::plat
