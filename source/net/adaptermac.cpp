/*
 * Turns a local IPv4 address into the MAC text of the adapter that owns it: one function reads the
 * machine's adapters, the other formats each MAC and then tests that adapter's addresses.
 */
#include "net/adaptermac.h"

#include <cstdio>

namespace VeloBase {

int adapter_mac_for(std::uint32_t address, const plat::Adapter* adapters, int count, char* mac) {
  if (adapters == nullptr || count < 1 || count > kMaxMacAdapters) return -1;
  for (int i = 0; i < count; ++i) {
    const std::uint8_t* m = adapters[i].mac;
    std::snprintf(mac, kMacTextSize, "%02X-%02X-%02X-%02X-%02X-%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    // Bounded by the array's size, so an address_count above kMaxAddresses does not lead the loop
    // past the end of addresses.
    const int addresses = adapters[i].address_count < plat::Adapter::kMaxAddresses ? adapters[i].address_count
                                                                                     : plat::Adapter::kMaxAddresses;
    for (int k = 0; k < addresses; ++k) {
      if (adapters[i].addresses[k] == address) return 0;
    }
  }
  return -1;
}

int local_adapter_mac(std::uint32_t address, char* mac) {
  // One more than is walked, so that a longer list is seen as such.
  plat::Adapter adapters[kMaxMacAdapters + 1];
  const int count = plat::list_adapters(adapters, kMaxMacAdapters + 1);
  return adapter_mac_for(address, adapters, count, mac);
}

}  // namespace VeloBase
