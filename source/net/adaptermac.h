#pragma once
// The MAC address that a login and a connection-information request carry: that of the
// adapter which owns the connection's local IPv4 address. The three API cores all use this
// one lookup.

#include <cstdint>

#include "platform/adapters.h"

namespace VeloBase {

// Adapters read at most. A machine with more is treated like one whose list cannot be read.
inline constexpr int kMaxMacAdapters = 16;
// "XX-XX-XX-XX-XX-XX" and its NUL.
inline constexpr int kMacTextSize = 18;

// Walks `adapters` in list order, writing each one's MAC into `mac` (at least kMacTextSize
// bytes, upper-case hexadecimal); returns 0 at the first adapter that owns `address` (host
// order), its MAC left in `mac`. Returns -1 when none owns it: `mac` then holds the last
// adapter's MAC. A list that cannot be used (no adapter, or more than kMaxMacAdapters) is not
// walked: -1, `mac` left as it was.
int adapter_mac_for(std::uint32_t address, const plat::Adapter* adapters, int count, char* mac);

// The same over the machine's adapter list.
int local_adapter_mac(std::uint32_t address, char* mac);

}  // namespace VeloBase
