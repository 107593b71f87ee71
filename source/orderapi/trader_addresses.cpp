/*
 * Turns address text into host and port pairs and keeps the accepted entries as text for use in
 * rotation. add splits a list and lets parse_endpoint decide which tokens to store; next parses
 * the stored text again with the same port limit. The rotation position lives in the list object,
 * so successive next calls share it.
 */
#include "orderapi/trader_addresses.h"

#include <cstring>

#include "net/netaddress.h"

namespace ZIVOZUVUVERU {

bool parse_endpoint(const char* text, int max_port, Endpoint& out) {
  // Cleared before any check, so a refused address leaves an empty host and port 0, and an
  // accepted host ends in NUL.
  std::memset(&out, 0, sizeof(out));
  if (text == nullptr) return false;
  VeloBase::NetAddress address(text);
  if (address.m_host == nullptr) return false;
  const std::size_t length = std::strlen(address.m_host);
  if (length == 0 || length > static_cast<std::size_t>(Endpoint::kMaxHost)) return false;
  if (address.m_port < 1 || address.m_port > max_port) return false;
  std::memcpy(out.host, address.m_host, length);
  out.port = address.m_port;
  return true;
}

AddressList::AddressList(int max_port) : m_entries(kEntrySize, 0, 0, nullptr), m_max_port(max_port) {}

int AddressList::add(const char* text) {
  if (text == nullptr) return 0;
  char buffer[kMaxText + 1] = {};
  std::size_t length = 0;
  while (length < static_cast<std::size_t>(kMaxText) && text[length] != '\0') ++length;
  std::memcpy(buffer, text, length);

  int added = 0;
  std::size_t start = 0;
  // Ends once start passes length: "a," has length 2, so the empty token at 2 is skipped and start
  // becomes 3.
  while (start <= length) {
    std::size_t end = start;
    while (end < length && buffer[end] != ',') ++end;
    const std::size_t token = end - start;
    if (token > 0 && token < static_cast<std::size_t>(kEntrySize)) {
      char entry[kEntrySize] = {};
      std::memcpy(entry, buffer + start, token);
      Endpoint endpoint;
      if (parse_endpoint(entry, m_max_port, endpoint)) {
        m_entries.set(m_entries.count(), entry);
        ++added;
      }
    }
    start = end + 1;
  }
  return added;
}

const char* AddressList::entry(int index) { return m_entries.get(index); }

bool AddressList::next(Endpoint& out) {
  const int total = count();
  if (total == 0) return false;
  // Wrapping happens on use, so entries added meanwhile are reached: with three entries and m_next
  // 3, adding a fourth makes index 3 next instead of 0.
  m_next %= total;
  const char* text = m_entries.get(m_next);
  ++m_next;
  return parse_endpoint(text, m_max_port, out);
}

bool gives_a_front(const char* text) {
  AddressList fronts(AddressList::kMaxFrontPort);
  return fronts.add(text) > 0;
}

}  // namespace ZIVOZUVUVERU
