#include "net/netaddress.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace VeloBase {

namespace {

char* copy_text(const char* text, size_t length) {
  char* copy = new char[length + 1];
  std::memcpy(copy, text, length + 1);
  return copy;
}

// strtol with base 10, clamped to the int range (long is wider than int here).
int parse_port(const char* text) {
  const long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

NetAddress::NetAddress(const char* text) { parse(text); }

NetAddress::~NetAddress() {
  delete[] m_text;
  delete[] m_work;
}

void NetAddress::parse(const char* text) {
  if (text == nullptr || text[0] == '\0') return;
  const size_t length = std::strlen(text);
  m_text = copy_text(text, length);
  m_work = copy_text(text, length);
  m_protocol = m_work;

  char* colon = std::strchr(m_work, ':');
  if (colon == nullptr) return;
  *colon = '\0';
  // colon[2] is read only when colon[1] is a slash, so a text ending at the colon is not overrun.
  if (colon[1] != '/' || colon[2] != '/') return;

  m_host = colon + 3;
  char* scan = m_host + std::strcspn(m_host, ":/");
  const char* port_text = nullptr;
  if (*scan == ':') {
    *scan = '\0';
    port_text = scan + 1;
    scan = scan + 1 + std::strcspn(scan + 1, "/");
  }
  if (*scan == '/') {
    *scan = '\0';
    m_path = scan + 1;
  }
  if (port_text != nullptr) m_port = parse_port(port_text);
}

}  // namespace VeloBase
