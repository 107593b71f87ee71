#include "platform/adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>

#include <cstring>

namespace VeloBase::plat {

namespace {

// The adapter of that interface name among the first `count`, or null.
Adapter* find(Adapter* list, int count, const char* name) {
  for (int i = 0; i < count; ++i)
    if (std::strncmp(list[i].name, name, sizeof(list[i].name) - 1) == 0) return &list[i];
  return nullptr;
}

}  // namespace

int list_adapters(Adapter* out, int max) {
  if (out == nullptr || max <= 0) return 0;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return 0;
  int count = 0;
  for (ifaddrs* it = all; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr || it->ifa_addr == nullptr) continue;
    if ((it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const int family = it->ifa_addr->sa_family;
    if (family != AF_PACKET && family != AF_INET) continue;
    Adapter* adapter = find(out, count, it->ifa_name);
    if (adapter == nullptr) {
      if (count == max) continue;
      adapter = &out[count++];
      std::memset(adapter, 0, sizeof(*adapter));
      std::strncpy(adapter->name, it->ifa_name, sizeof(adapter->name) - 1);
    }
    if (family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
      if (link->sll_halen >= 6) std::memcpy(adapter->mac, link->sll_addr, 6);
    } else if (adapter->address_count < Adapter::kMaxAddresses) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      adapter->addresses[adapter->address_count++] = ntohl(in->sin_addr.s_addr);
    }
  }
  freeifaddrs(all);
  return count;
}

}  // namespace VeloBase::plat
