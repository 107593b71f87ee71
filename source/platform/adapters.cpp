/*
 * Walks the list getifaddrs builds, where one interface can appear several times, once for its
 * link entry and once per address, and folds those entries into one record per interface name.
 * list_adapters merges link and IPv4 entries as they come, while list_ipv4_interfaces starts a
 * record only from an IPv4 entry and searches the list again for the link type. What the caller
 * gets is copied out, since the list is freed before a successful return.
 */
#include "platform/adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>

#include <cstring>

namespace VeloBase::plat {

namespace {

// The adapter of that interface name among the first `count`, or null.
Adapter* find(Adapter* list, int count, const char* name) {
  // Compares only as many characters as list_adapters stores (31 for a 32-byte name), so a name
  // that was cut when stored still matches its longer source.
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
      // A full array stops new names only; the walk goes on because later entries may still
      // complete adapters already listed.
      if (count == max) continue;
      adapter = &out[count++];
      // Zeroing gives the name its terminator after strncpy, starts address_count at 0 and leaves
      // mac zero if no usable link entry follows.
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

int list_ipv4_interfaces(Ipv4Interface* out, int max) {
  if (out == nullptr || max < 0) return -1;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return -1;
  // The link entries (AF_PACKET) tell the kinds; they may come before or after
  // the address entries, so the kinds are looked up by name.
  auto ethernet_link = [all](const char* name) {
    for (ifaddrs* it = all; it != nullptr; it = it->ifa_next) {
      if (it->ifa_name == nullptr || it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
      if (std::strcmp(it->ifa_name, name) != 0) continue;
      return reinterpret_cast<const sockaddr_ll*>(it->ifa_addr)->sll_hatype == ARPHRD_ETHER;
    }
    return false;
  };
  int count = 0;
  for (ifaddrs* it = all; it != nullptr && count < max; it = it->ifa_next) {
    if (it->ifa_name == nullptr || it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    bool seen = false;  // the first address of an interface only
    for (int i = 0; i < count && !seen; ++i)
      seen = std::strncmp(out[i].name, it->ifa_name, sizeof(out[i].name) - 1) == 0;
    if (seen) continue;
    Ipv4Interface& entry = out[count++];
    std::memset(&entry, 0, sizeof entry);
    std::strncpy(entry.name, it->ifa_name, sizeof(entry.name) - 1);
    entry.address = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    // Without an IPv4 netmask the mask keeps the 0 set by memset.
    if (it->ifa_netmask != nullptr && it->ifa_netmask->sa_family == AF_INET)
      entry.mask = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    entry.ethernet = !entry.loopback && ethernet_link(it->ifa_name);
  }
  freeifaddrs(all);
  return count;
}

}  // namespace VeloBase::plat
