/*
 * Filters the datagrams of one multicast group down to the subscribed securities and writes the
 * matches into a local flow. A request through codes() changes the key set and writes its own
 * answer at once, since no server takes part. OnRecv then tests each rapid record against that set
 * and copies it whole as a push. Both paths share m_keys, the key buffer m_key and m_writer, so
 * both hold m_mutex throughout.
 */
#include "level1api/derivemulticastsession.h"

#include <cstring>

#include "level1api/lev1_dispatch.h"
#include "level1api/lev1_error_texts.h"
#include "level1api/lev1_wire_fields.h"
#include "level1api/lev1datagram.h"
#include "net/netaddress.h"
#include "zeph/zephcodec.h"

namespace VELOLEV1API {

using namespace VeloBase;

namespace {

constexpr std::uint16_t kSubscribe = 0xA000, kSubscribeAnswer = 0xA001;
constexpr std::uint16_t kUnsubscribe = 0xA002, kUnsubscribeAnswer = 0xA003;
// The same number as kSubscribe, but used as a field id inside a push and not as a message id.
constexpr std::uint16_t kRapidField = 0xA000;

}  // namespace

DeriveMulticastSession::DeriveMulticastSession(const char* group, int port, const char* interface_ip,
                                               const char* source_ip)
    : MulticastGroupReceiver(this, kFlowId, kDataTimeoutUs, group, port, interface_ip, source_ip),
      m_keys(VT_STRING, kBucketHint, kKeySize, 0, 0, nullptr) {}

// Receiving must stop here, while m_keys still exists: the receiver base is destroyed only after
// the members, and OnRecv uses them.
DeriveMulticastSession::~DeriveMulticastSession() { stop_receiving(); }

void DeriveMulticastSession::start() { start_receiving(); }

// The result points into m_key and is overwritten by the next call, so use it first and hold
// m_mutex. Exchange '1' with a null code gives "1_00000000".
const char* DeriveMulticastSession::make_key(char exchange, const char* code) {
  if (code == nullptr || code[0] == '\0') code = kAllCodes;
  // At most 30 characters of the code: no datagram carries a longer one.
  subscription_key(m_key, exchange, code, sizeof(wire::ZephRapidMarketDataField::SecurityID));
  return m_key;
}

void DeriveMulticastSession::keep(const char* key) {
  if (m_keys.find(key) != nullptr) return;
  m_keys.insert(key, nullptr);
  m_kept.fetch_add(1, std::memory_order_acq_rel);
}

void DeriveMulticastSession::drop(const char* key) {
  if (m_keys.remove(key) != nullptr) m_kept.fetch_sub(1, std::memory_order_acq_rel);
}

int DeriveMulticastSession::codes(std::uint16_t message_id, char* codes[], int count, char exchange) {
  if (message_id != kSubscribe && message_id != kUnsubscribe) return -1;
  const bool subscribe = message_id == kSubscribe;
  MutexGuard guard(m_mutex);
  ZephNode* root = m_writer->begin(subscribe ? kSubscribeAnswer : kUnsubscribeAnswer);
  if (char* security = root->add_field(kSecurityField, sizeof(wire::ZephSpecificSecurityField)))
    std::memset(security, 0, sizeof(wire::ZephSpecificSecurityField));
  if (char* data = root->add_field(kRspInfoField, sizeof(wire::ZephRspInfoField))) {
    wire::ZephRspInfoField info;
    std::memset(&info, 0, sizeof info);
    zeph_copy_cstr(info.ErrorMsg, error_text_table().lookup(0, '0'));
    std::memcpy(data, &info, sizeof info);
  }
  auto apply = [&](const char* key) { subscribe ? keep(key) : drop(key); };
  // With an exchange, a null array or a count of 0 changes no key but is still answered. Without
  // one, codes is ignored and the two keys "1_00000000" and "2_00000000" are changed.
  if (exchange != '\0') {
    for (int i = 0; codes != nullptr && i < count; ++i) apply(make_key(exchange, codes[i]));
  } else {
    for (char all : {'1', '2'}) apply(make_key(all, kAllCodes));
  }
  m_writer->end();
  return 0;
}

void DeriveMulticastSession::OnRecv(unsigned length, const char* data) {
  const Lev1Datagram datagram = parse_lev1_datagram(data, length);
  if (datagram.kind != Lev1DatagramKind::Record || datagram.message_id != kLev1DatagramRapid) return;
  MutexGuard guard(m_mutex);
  // The exact key is looked up before the second make_key overwrites the buffer; either match lets
  // the record through.
  if (m_keys.find(make_key(datagram.exchange_id, datagram.security_id)) == nullptr &&
      m_keys.find(make_key(datagram.exchange_id, kAllCodes)) == nullptr)
    return;
  ZephNode* root = m_writer->begin(kRapidPush);
  if (char* node = root->add_field(kRapidField, static_cast<std::uint16_t>(datagram.record_size)))
    std::memcpy(node, datagram.record, datagram.record_size);
  m_writer->end();
}

// The caller owns the returned session. An address without a host is passed on as an empty text.
RapidGroupSession* make_derive_multicast_session(const GroupAddress& address) {
  NetAddress parsed(address.group);
  return new DeriveMulticastSession(parsed.m_host != nullptr ? parsed.m_host : "", parsed.m_port,
                                    address.interface_ip, address.source_ip);
}

}  // namespace VELOLEV1API
