/*
 * Opens and configures the UDP sockets of the multicast channels. The constructor collects the
 * usable adapters; create then makes a fresh nonblocking socket, which either join turns into a
 * receiver or prepare_sender into a sender. Receivers may name an adapter or let successive joins
 * rotate through the list, and may accept a single source. Set-up failures of the adapter query,
 * socket creation and sender binding are printed to the standard error output.
 */
#include "multicast_n/umulticastsocket.h"

#include <cstdio>
#include <cstring>

#include "platform/adapters.h"
#include "platform/socket.h"
#include "reactor/thread.h"

namespace VeloBase {

namespace {

constexpr const char* kSourceUnit = "../../source/multicast_n/umulticastsocket";
// Lines under which the set-up failures are reported.
constexpr int kLineAdapterQuery = 208;
constexpr int kLineNoAdapter = 24;
constexpr int kLineNonBlocking = 61;
constexpr int kLineBindInterface = 163;

constexpr int kSendBufferSize = 10000000;
// Each router lowers the TTL by one, so datagrams get no further than a few hops.
constexpr int kMulticastTtl = 8;

std::string address_text(std::uint32_t address) {
  char text[16];
  plat::format_ipv4(address, text, sizeof text);
  return text;
}

bool empty_text(const char* text) { return text == nullptr || text[0] == '\0'; }

// A dotted IPv4 text, strictly: inet_addr's other forms ("1", "0x7f.1") and
// trailing or leading blanks are refused.
bool parse_dotted(const char* text, std::uint32_t& out) {
  if (text == nullptr) return false;
  unsigned parts[4];
  int consumed = 0;
  if (std::sscanf(text, "%3u.%3u.%3u.%3u%n", &parts[0], &parts[1], &parts[2], &parts[3], &consumed) != 4) return false;
  // sscanf skips leading blanks and accepts a sign, hence the check for a digit at the start; the
  // consumed count exposes trailing characters.
  if (text[consumed] != '\0' || text[0] < '0' || text[0] > '9') return false;
  out = 0;
  for (unsigned p : parts) {
    if (p > 255) return false;
    out = (out << 8) | p;
  }
  return true;
}

}  // namespace

// Prints and returns; despite the word RuntimeError nothing is thrown, so callers must still
// handle the failure themselves.
void report_multicast_setup_error(const char* text, int line) {
  std::fprintf(stderr, "RuntimeError:%s in line %d of file %s\n", text, line, kSourceUnit);
  std::fflush(stderr);
}

std::vector<MulticastAdapter> system_multicast_adapters() {
  std::vector<MulticastAdapter> adapters;
  // No fixed limit: the list is read again with room to spare until it fits.
  for (int room = 64; room <= 65536; room *= 4) {
    std::vector<plat::Ipv4Interface> list(static_cast<std::size_t>(room));
    const int count = plat::list_ipv4_interfaces(list.data(), room);
    if (count < 0) {
      report_multicast_setup_error("GetAdaptersInfo Failed", kLineAdapterQuery);
      return adapters;
    }
    // A completely filled list may have been cut short, so it is read again with four times the
    // room: 64, 256, 1024 and so on up to 65536.
    if (count == room) continue;
    for (int i = 0; i < count; ++i) {
      // Loopback adapters are kept but marked, so that they are used only when named and never by
      // the automatic choice.
      if (!list[i].ethernet && !list[i].loopback) continue;
      adapters.push_back({address_text(list[i].address), address_text(list[i].mask), list[i].loopback});
    }
    return adapters;
  }
  report_multicast_setup_error("GetAdaptersInfo Failed", kLineAdapterQuery);
  return adapters;
}

// ---- UMulticastSocket ----

UMulticastSocket::UMulticastSocket() { load(system_multicast_adapters()); }

UMulticastSocket::UMulticastSocket(const std::vector<MulticastAdapter>& adapters) { load(adapters); }

void UMulticastSocket::load(const std::vector<MulticastAdapter>& adapters) {
  for (const MulticastAdapter& adapter : adapters) {
    // An address met again replaces the mask.
    (adapter.named_only ? m_named_only : m_adapters)[adapter.address] = adapter.mask;
  }
  if (m_adapters.empty()) {
    // Joins still work on an adapter named exactly; the automatic choice has none.
    report_multicast_setup_error("GetAdaptersInfo Failed", kLineNoAdapter);
  }
  // Set after the maps are filled; with no adapters this equals end(), which choose_adapter checks
  // for.
  m_chosen = m_adapters.begin();
}

bool UMulticastSocket::create() {
  // Makes create repeatable: a socket from an earlier attempt is closed first.
  close();
  m_socket = plat::udp_socket();
  if (m_socket == NO_SOCKET) {
    report_multicast_setup_error("Can not set FIONBIO for socket", kLineNonBlocking);
    return false;
  }
  // Must come before the bind to have an effect there; it allows several receivers on one host to
  // share a group's port.
  plat::set_socket_option(m_socket, plat::SocketOption::reuse_address, 1);
  if (!plat::set_nonblocking(m_socket, true)) {
    report_multicast_setup_error("Can not set FIONBIO for socket", kLineNonBlocking);
    close();
    return false;
  }
  return true;
}

// An interface text must match a stored address exactly; an unknown one falls through to the
// automatic choice. That choice steps first and then uses the adapter: with A, B and C loaded,
// successive calls give B, C, A. Naming an adapter of the main list also moves the position from
// which the rotation goes on, while a named-only one leaves it alone.
bool UMulticastSocket::choose_adapter(const char* interface_address) {
  if (!empty_text(interface_address)) {
    auto named = m_adapters.find(interface_address);
    if (named != m_adapters.end()) {
      m_chosen = named;
      m_chosen_address = named->first;
      return true;
    }
    auto only = m_named_only.find(interface_address);
    if (only != m_named_only.end()) {
      m_chosen_address = only->first;
      return true;
    }
  }
  if (m_adapters.empty()) {
    m_chosen_address.clear();
    return false;
  }
  // The next adapter in address order, from the last back to the first.
  if (m_chosen == m_adapters.end() || ++m_chosen == m_adapters.end()) m_chosen = m_adapters.begin();
  m_chosen_address = m_chosen->first;
  return true;
}

// Leaves the socket open on failure, even after the bind or the group join, so the caller has to
// close it. The receive buffer is set before the join so that it is in place when the first
// datagrams arrive.
bool UMulticastSocket::join(const char* group, const short& port, const char* source, const char* interface_address) {
  if (!is_open()) return false;
  const bool chosen = choose_adapter(interface_address);
  if (m_join_receive_buffer > 0)
    plat::set_socket_option(m_socket, plat::SocketOption::receive_buffer, m_join_receive_buffer);
  if (!chosen) return false;
  std::uint32_t group_address = 0, adapter = 0;
  if (!parse_dotted(group, group_address) || !plat::is_multicast_address(group_address)) return false;
  if (!parse_dotted(m_chosen_address.c_str(), adapter)) return false;
  const std::uint16_t group_port = static_cast<std::uint16_t>(port);
  if (plat::bind_socket(m_socket, plat::Ipv4Endpoint{group_address, group_port}) != 0) return false;
  if (plat::join_multicast_group(m_socket, group_address, adapter) != 0) return false;
  // Cleared first, so that a source from an earlier join does not go on filtering when this one
  // names none.
  m_filter_on = false;
  if (!empty_text(source)) {
    std::uint32_t sender = 0;
    if (!parse_dotted(source, sender)) return false;
    m_filter = plat::Ipv4Endpoint{sender, group_port};
    m_filter_on = true;
  }
  return true;
}

// Needs a dotted interface address, since a sender has no automatic choice. The destination is
// stored only when every step has succeeded; on failure the caller closes the socket.
bool UMulticastSocket::prepare_sender(const char* group, const short& port, const char* interface_address) {
  plat::set_socket_option(m_socket, plat::SocketOption::send_buffer, kSendBufferSize);
  plat::set_multicast_ttl(m_socket, kMulticastTtl);
  const std::uint16_t group_port = static_cast<std::uint16_t>(port);
  std::uint32_t group_address = 0, local = 0;
  if (!parse_dotted(group, group_address) || !parse_dotted(interface_address, local) ||
      !plat::set_multicast_interface(m_socket, local) ||
      plat::bind_socket(m_socket, plat::Ipv4Endpoint{local, group_port}) != 0) {
    report_multicast_setup_error("Bind Local Interface Failed", kLineBindInterface);
    return false;
  }
  m_destination = plat::Ipv4Endpoint{group_address, group_port};
  return true;
}

int UMulticastSocket::send(const void* data, const int& length) {
  return plat::send_to_socket(m_socket, data, length, m_destination);
}

int UMulticastSocket::recv(void* buffer, const int& size) {
  plat::Ipv4Endpoint from{};
  const int n = plat::recv_datagram(m_socket, buffer, size, from);
  // The refused datagram has already been taken from the socket, so the next call reads the one
  // after it. Errors pass through as negative values.
  if (n > 0 && m_filter_on && (from.address != m_filter.address || from.port != m_filter.port)) return 0;
  return n;
}

}  // namespace VeloBase
