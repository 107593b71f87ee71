#pragma once
// The address lists of the order-entry API object (fronts and name servers):
// entries of 32 bytes in registration order, taken in rotation.

#include "datastruct/vector.h"

namespace ZIVOZUVUVERU {

// Host and port of one address entry.
struct Endpoint {
  static constexpr int kMaxHost = 63;
  char host[kMaxHost + 1];
  int port;
};

// Splits protocol://host:port[/path] into host and port. False unless a host
// of 1 to 63 characters and a port of 1 to max_port are present.
bool parse_endpoint(const char* text, int max_port, Endpoint& out);

// True when the address text gives a front list at least one front (what a
// name server's answer must do to be of use).
bool gives_a_front(const char* text);

class AddressList {
 public:
  static constexpr int kEntrySize = 32;  // an address of at most 31 characters and its NUL
  static constexpr int kMaxText = 1023;  // characters of one registration read
  // A front's query session uses port + 1, so fronts take ports up to 65534.
  static constexpr int kMaxFrontPort = 65534;
  static constexpr int kMaxNameServerPort = 65535;

  explicit AddressList(int max_port);
  AddressList(const AddressList&) = delete;
  AddressList& operator=(const AddressList&) = delete;

  // Reads at most kMaxText characters of text, splits them at every ','
  // (empty tokens are skipped) and appends each token that fits an entry and
  // names a host and a valid port; the others are refused. Returns the number
  // appended. Nothing is ever removed.
  int add(const char* text);

  int count() const { return m_entries.count(); }
  // The entry's text, or null outside 0 .. count() - 1.
  const char* entry(int index);
  // Rotation: index := index modulo count, that entry, index += 1. False
  // when the list is empty.
  bool next(Endpoint& out);

 private:
  VeloBase::Vector m_entries;
  int m_next = 0;
  int m_max_port;
};

}  // namespace ZIVOZUVUVERU
