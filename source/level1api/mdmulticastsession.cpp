/*
 * Plays the server's part for a multicast feed: requests are answered with packages in the local
 * flow, and incoming datagrams are filtered into the same flow. codes edits one of four key maps,
 * and OnRecv looks a security up in the map of its message id before copying the record. m_mutex
 * covers the maps, the shared key buffer and each package from begin to end. Login and logout are
 * refused unless the group is connected, and both a logout and a disconnect empty the maps.
 */
#include "level1api/mdmulticastsession.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fields/member_copy.h"
#include "level1api/lev1_error_texts.h"
#include "level1api/lev1_wire_fields.h"
#include "level1api/lev1datagram.h"
#include "level1api/mdapisession.h"
#include "net/netaddress.h"
#include "zeph/zephcodec.h"

namespace VELOLEV1API {

using namespace VeloBase;

namespace {

template <class Wire>
Wire* add_node(ZephNode* root, std::uint16_t id) {
  char* data = root->add_field(id, static_cast<std::uint16_t>(sizeof(Wire)));
  if (data == nullptr) return nullptr;
  // Zeroed in place, so fields the caller does not set go out as zero. The returned pointer leads
  // into the open package and must be filled before end.
  std::memset(data, 0, sizeof(Wire));
  return reinterpret_cast<Wire*>(data);
}

struct SubscriptionRow {
  std::uint16_t request;
  std::uint16_t answer;
  int map;  // 0 market data, 1 PH, 2 special, 3 SP
  bool add;
};
// For example, 0x3007 is answered with 0x3008 and removes keys from map 1. The map numbers index
// the maps array in codes, so both must keep the same order.
constexpr SubscriptionRow kSubscriptions[] = {
    {0x3000, 0x3001, 0, true},  {0x3002, 0x3003, 0, false}, {0x3005, 0x3006, 1, true},
    {0x3007, 0x3008, 1, false}, {0x300A, 0x300B, 2, true},  {0x300C, 0x300D, 2, false},
    {0x8000, 0x8001, 3, true},  {0x8002, 0x8003, 3, false},
};

}  // namespace

MDMulticastSession::MDMulticastSession(const char* group, int port, const char* interface_ip, const char* source_ip,
                                       ChannelReactor* api_reactor, Handler* api_handler)
    : MulticastGroupReceiver(this, kFlowId, kDataTimeoutUs, group, port, interface_ip, source_ip),
      m_api_reactor(api_reactor),
      m_api_handler(api_handler),
      m_md_keys(VT_STRING, kBucketHint, kKeySize, 0, 0, nullptr),
      m_ph_keys(VT_STRING, kBucketHint, kKeySize, 0, 0, nullptr),
      m_special_keys(VT_STRING, kBucketHint, kKeySize, 0, 0, nullptr),
      m_sp_keys(VT_STRING, kBucketHint, kKeySize, 0, 0, nullptr) {}

MDMulticastSession::~MDMulticastSession() { stop_receiving(); }

void MDMulticastSession::start() { start_receiving(); }

const char* MDMulticastSession::make_key(char exchange, const char* code) {
  // '1' with "600000" gives "1_600000"; a null or empty code gives the key of the whole exchange.
  // The result points to m_key and lasts until the next call, so callers hold m_mutex and use it
  // at once.
  if (code == nullptr || code[0] == '\0') code = kAllCodes;
  std::snprintf(m_key, sizeof(m_key), "%c_%s", exchange, code);  // cut at 63 characters
  return m_key;
}

void MDMulticastSession::add_local_info(ZephNode* root) {
  auto* info = add_node<wire::ZephRspInfoField>(root, 0x1000);
  if (info == nullptr) return;
  info->ErrorID = 0;
  zeph_copy_cstr(info->ErrorMsg, error_text_table().lookup(0, '0'));
}

void MDMulticastSession::clear_keys() {
  m_md_keys.clear();
  m_ph_keys.clear();
  m_special_keys.clear();
  m_sp_keys.clear();
}

int MDMulticastSession::ReqUserLogin(const CVeloZephReqUserLoginField& login, int request_id) {
  if (!m_received.load(std::memory_order_acquire)) return -1;
  MutexGuard guard(m_mutex);
  ZephNode* root = m_writer->begin(0x1003);
  if (auto* answer = add_node<wire::ZephRspUserLoginField>(root, 0x1003)) {
    zeph_copy_text(answer->LogInAccount, login.LogInAccount);
    answer->LogInAccountType = login.LogInAccountType;
    zeph_copy_text(answer->DepartmentID, login.DepartmentID);
    answer->UserRequestID = request_id;
  }
  add_local_info(root);
  m_writer->end();
  return 0;
}

int MDMulticastSession::ReqUserLogout(const CVeloZephUserLogoutField& logout, int request_id) {
  if (!m_received.load(std::memory_order_acquire)) return -1;
  MutexGuard guard(m_mutex);
  ZephNode* root = m_writer->begin(0x1005);
  if (auto* answer = add_node<wire::ZephUserLogoutField>(root, 0x1004)) {
    zeph_copy_text(answer->UserID, logout.UserID);
    answer->UserRequestID = request_id;
  }
  add_local_info(root);
  // Cleared under the same lock that writes the answer, so no market data follows the logout
  // answer until codes are subscribed again.
  clear_keys();
  m_writer->end();
  return 0;
}

int MDMulticastSession::codes(std::uint16_t message_id, char* codes[], int count, char exchange) {
  const SubscriptionRow* row = nullptr;
  for (const SubscriptionRow& r : kSubscriptions)
    if (r.request == message_id) row = &r;
  if (row == nullptr) return -1;
  Map* maps[] = {&m_md_keys, &m_ph_keys, &m_special_keys, &m_sp_keys};
  Map& keys = *maps[row->map];
  MutexGuard guard(m_mutex);
  ZephNode* root = m_writer->begin(row->answer);
  add_node<wire::ZephSpecificSecurityField>(root, 0x100A);
  add_local_info(root);
  // The find before the insert keeps a code subscribed twice to one entry, so one unsubscribe
  // drops it.
  auto apply = [&](const char* key) {
    if (!row->add)
      keys.remove(key);
    else if (keys.find(key) == nullptr)
      keys.insert(key, nullptr);
  };
  if (exchange != '\0') {
    for (int i = 0; codes != nullptr && i < count; ++i) apply(make_key(exchange, codes[i]));
  } else {
    // Without an exchange the code list is ignored and the whole-exchange keys of '1', '2' and '4'
    // are added or removed. Keys of single codes stay, so removing these does not stop a code that
    // was also subscribed by itself.
    for (char all : {'1', '2', '4'}) apply(make_key(all, kAllCodes));
  }
  m_writer->end();
  return 0;
}

void MDMulticastSession::OnRecv(unsigned length, const char* data) {
  const Lev1Datagram datagram = parse_lev1_datagram(data, length);
  if (datagram.kind != Lev1DatagramKind::Record) return;
  Map* keys = nullptr;
  switch (datagram.message_id) {
    case kLev1DatagramMarketData: keys = &m_md_keys; break;
    case kLev1DatagramPHMarketData: keys = &m_ph_keys; break;
    case kLev1DatagramSpecial: keys = &m_special_keys; break;
    case kLev1DatagramSPMarketData: keys = &m_sp_keys; break;
    default: return;  // the rapid group's records are not read here
  }
  MutexGuard guard(m_mutex);
  // Either the single code or its whole exchange lets a record through. The first lookup is
  // finished before the second make_key overwrites m_key.
  if (keys->find(make_key(datagram.exchange_id, datagram.security_id)) == nullptr &&
      keys->find(make_key(datagram.exchange_id, kAllCodes)) == nullptr)
    return;
  ZephNode* root = m_writer->begin(datagram.message_id);
  char* node = root->add_field(datagram.field_id, static_cast<std::uint16_t>(datagram.record_size));
  if (node != nullptr) std::memcpy(node, datagram.record, datagram.record_size);
  m_writer->end();
}

void MDMulticastSession::OnConnected() {
  // Set before the event is posted, so a login sent in answer to it is not refused.
  m_received.store(true, std::memory_order_release);
  m_api_reactor->post_event(LEV1_EVENT_FRONT_CONNECTED, nullptr, nullptr, m_api_handler);
}

void MDMulticastSession::OnDisconnected(const int& reason) {
  m_received.store(false, std::memory_order_release);
  {
    // The lock is released before the post. No key survives a disconnect, so codes must be
    // subscribed again afterwards.
    MutexGuard guard(m_mutex);
    clear_keys();
  }
  m_api_reactor->post_event(LEV1_EVENT_FRONT_DISCONNECTED, reinterpret_cast<void*>(static_cast<intptr_t>(reason)),
                            nullptr, m_api_handler);
}

// The caller owns the new session and must call start on it, as nothing is received before that.
MulticastMdSession* make_multicast_md_session(const GroupAddress& address, ChannelReactor* api_reactor,
                                              Handler* api_handler) {
  NetAddress parsed(address.group);
  return new MDMulticastSession(parsed.m_host != nullptr ? parsed.m_host : "", parsed.m_port, address.interface_ip,
                                address.source_ip, api_reactor, api_handler);
}

}  // namespace VELOLEV1API
