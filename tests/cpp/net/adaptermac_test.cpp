// The MAC that the login and connection-information requests of all three modules carry,
// looked up over a fixed adapter list.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "net/adaptermac.h"

using VeloBase::adapter_mac_for;
using VeloBase::kMaxMacAdapters;
using VeloBase::plat::Adapter;

namespace {

// Gives each adapter a MAC that differs only in its last byte, so the expected text in a case
// tells which adapter was picked. The value-initialised struct starts address_count at 0, and the
// loop uses it as the write index, so callers must pass no more addresses than the array holds.
Adapter adapter(std::uint8_t last_mac_byte, std::vector<std::uint32_t> addresses) {
  Adapter a{};
  std::snprintf(a.name, sizeof a.name, "eth%u", last_mac_byte);
  const std::uint8_t mac[6] = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, last_mac_byte};
  std::memcpy(a.mac, mac, sizeof mac);
  for (std::uint32_t address : addresses) a.addresses[a.address_count++] = address;
  return a;
}

// Puts the first part in the highest byte: ip(10, 1, 2, 3) is 0x0a010203. A part above 255 would
// spill into its neighbour.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

TEST(AdapterMac, TheOwnerOrElseTheLastAdapterAndNothingFromAListThatCannotBeUsed) {
  // Three adapters; the second has two addresses. None owns 127.0.0.1, as on a loopback
  // connection.
  const std::vector<Adapter> three = {adapter(0x01, {ip(10, 1, 2, 3)}),
                                      adapter(0xa2, {ip(192, 168, 1, 9), ip(172, 16, 0, 5)}),
                                      adapter(0xff, {})};
  // One adapter past the limit, and each owns the address asked for, so -1 can come only from the
  // length of the list.
  const std::vector<Adapter> too_many(kMaxMacAdapters + 1, adapter(0x07, {ip(10, 9, 9, 9)}));
  const std::vector<Adapter> full(kMaxMacAdapters, adapter(0x07, {ip(10, 9, 9, 9)}));
  struct Case {
    const char* what;
    const std::vector<Adapter>* list;
    std::uint32_t address;
    int result;
    const char* mac;
  } cases[] = {
      {"owned by the first adapter", &three, ip(10, 1, 2, 3), 0, "0A-1B-2C-3D-4E-01"},
      {"the second address of the second adapter", &three, ip(172, 16, 0, 5), 0, "0A-1B-2C-3D-4E-A2"},
      {"owned by none: the last adapter's MAC", &three, ip(127, 0, 0, 1), -1, "0A-1B-2C-3D-4E-FF"},
      {"as many adapters as are read", &full, ip(10, 9, 9, 9), 0, "0A-1B-2C-3D-4E-07"},
      {"more adapters than are read: not walked", &too_many, ip(10, 9, 9, 9), -1, "unchanged"},
  };
  for (const Case& c : cases) {
    // Filled afresh for each case, so a lookup that writes nothing shows as "unchanged" and not as
    // the previous case's MAC.
    char mac[21];
    std::strcpy(mac, "unchanged");
    EXPECT_EQ(adapter_mac_for(c.address, c.list->data(), static_cast<int>(c.list->size()), mac), c.result) << c.what;
    EXPECT_STREQ(mac, c.mac) << c.what;
  }
  char mac[21] = "unchanged";
  EXPECT_EQ(adapter_mac_for(ip(10, 1, 2, 3), nullptr, 0, mac), -1);  // the list could not be read
  EXPECT_STREQ(mac, "unchanged");
}

}  // namespace
