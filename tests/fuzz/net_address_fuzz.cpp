// Fuzz target: an address text protocol://host:port/path as a program
// registers it for a front or a name server, split by NetAddress and taken
// into the API object's address lists.
//
// Input: the text (up to its first NUL).
//
// Promises checked: every part lies inside the working copy and ends there;
// the protocol holds no ':'; the host holds no ':' or '/'; the copy of the
// text is the text; the port is what strtol reads from the text after the
// host's ':' (clamped to int); the address lists keep only entries that end in
// NUL inside their 32 bytes and parse to a host and a port in range.

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "net/netaddress.h"
#include "orderapi/trader_addresses.h"

namespace {

bool inside(const VeloBase::NetAddress& a, const char* part, std::size_t work_length) {
  return part >= a.m_work && part <= a.m_work + work_length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  VeloBase::NetAddress address(text.c_str());
  if (text.empty()) {
    FUZZ_CHECK(address.m_text == nullptr && address.m_host == nullptr && address.m_port == 0,
               "an empty text has no parts");
  } else {
    FUZZ_CHECK(address.m_text != nullptr && text == address.m_text, "the copy is the text");
    FUZZ_CHECK(address.m_protocol == address.m_work, "the protocol starts the text");
    FUZZ_CHECK(std::strchr(address.m_protocol, ':') == nullptr, "the protocol ends at the first ':'");
    const std::size_t n = text.size();
    if (address.m_host != nullptr) {
      FUZZ_CHECK(inside(address, address.m_host, n), "the host lies in the copy");
      FUZZ_CHECK(std::strpbrk(address.m_host, ":/") == nullptr, "the host ends at ':' or '/'");
      const std::size_t host_at = static_cast<std::size_t>(address.m_host - address.m_work);
      FUZZ_CHECK(text.compare(host_at - 3, 3, "://") == 0, "the host follows \"://\"");
      const std::size_t host_end = host_at + std::strlen(address.m_host);
      long expected = 0;
      if (host_end < n && text[host_end] == ':') {
        errno = 0;
        expected = std::strtol(text.c_str() + host_end + 1, nullptr, 10);
        if (expected > INT_MAX) expected = INT_MAX;
        if (expected < INT_MIN) expected = INT_MIN;
      }
      FUZZ_CHECK(address.m_port == expected, "the port is the number after the host's ':'");
    } else {
      FUZZ_CHECK(address.m_port == 0 && address.m_path == nullptr, "no host, no port, no path");
    }
    if (address.m_path != nullptr) {
      FUZZ_CHECK(inside(address, address.m_path, n) && address.m_path[-1] == '\0' &&
                     text[static_cast<std::size_t>(address.m_path - address.m_work) - 1] == '/',
                 "the path follows the first '/' after the host");
    }
  }

  for (const int max_port : {ZIVOZUVUVERU::AddressList::kMaxFrontPort, ZIVOZUVUVERU::AddressList::kMaxNameServerPort}) {
    ZIVOZUVUVERU::AddressList list(max_port);
    const int added = list.add(text.c_str());
    FUZZ_CHECK(added == list.count(), "what was added is listed");
    for (int i = 0; i < list.count(); ++i) {
      const char* entry = list.entry(i);
      FUZZ_CHECK(velofuzz::ends_inside(entry, ZIVOZUVUVERU::AddressList::kEntrySize), "an entry fits its 32 bytes");
      ZIVOZUVUVERU::Endpoint endpoint;
      FUZZ_CHECK(ZIVOZUVUVERU::parse_endpoint(entry, max_port, endpoint), "a listed entry parses");
      FUZZ_CHECK(endpoint.port >= 1 && endpoint.port <= max_port && endpoint.host[0] != '\0' &&
                     velofuzz::ends_inside(endpoint.host, sizeof endpoint.host),
                 "a listed entry names a host and a port in range");
    }
    ZIVOZUVUVERU::Endpoint next;
    FUZZ_CHECK(list.next(next) == (list.count() > 0), "the rotation serves a listed entry");
  }
  return 0;
}
