/*
 * Writes client requests as packages into the request flow and passes connection changes on to the
 * API object's handler. Each request takes m_mutex and goes from begin to end on the one shared
 * writer, so packages of different threads never mix. The TCP session sends that flow and fills
 * the receive flow. Its connection callbacks are posted on through post_to_api, while reconnect
 * runs the other way, as a synchronous event that handle_event carries out.
 */
#include "level1api/mdapisession.h"

#include <cstdio>
#include <cstring>

#include "level1api/identity.h"
#include "level1api/lev1_copy.h"
#include "level1api/lev1_wire_meta.h"
#include "net/adaptermac.h"
#include "platform/socket.h"
#include "zeph/zephcodec.h"

namespace VELOLEV1API {

using namespace VeloBase;

namespace {

template <class Wire>
constexpr std::uint16_t field_id() {
  return wire::FieldMeta<Wire>::info.id;
}

// Appends one leaf holding `record` to the package open in `writer`; false when it does not fit.
template <class Wire>
bool add_leaf(ZephNode* root, const Wire& record) {
  // add_field reserves the bytes inside the open package and the record is copied in raw, so the
  // memory layout of Wire must be the wire layout.
  char* data = root->add_field(field_id<Wire>(), static_cast<std::uint16_t>(sizeof(Wire)));
  if (data == nullptr) return false;
  std::memcpy(data, &record, sizeof(Wire));
  return true;
}

}  // namespace

// The base class gets no session because the TCP session is built last and needs this object. Both
// flows are attached before connect, so they are in place when the connection comes up.
MdApiSession::MdApiSession(Handler* api_handler, ChannelReactor* md_reactor, const char* host, int port,
                           ChannelReactor* api_reactor)
    : ZephClientSession(md_reactor, nullptr),
      m_api_handler(api_handler),
      m_api_reactor(api_reactor),
      m_request_flow(std::make_unique<ZephFlow>(
          1, FlowOptions{.first_segment_size = kSegmentSize, .later_segment_size = kSegmentSize, .reuse = true})),
      m_writer(std::make_unique<ZephFlowWriter>(m_request_flow.get(), false)),
      m_receive_flow(std::make_unique<ZephFlow>(
          1, FlowOptions{.first_segment_size = kSegmentSize, .later_segment_size = kSegmentSize, .reuse = true})),
      m_tcp_session(std::make_unique<TcpZephClientSession>(md_reactor, this)) {
  m_tcp_session->subscribe(m_receive_flow.get());
  m_tcp_session->publish(m_request_flow.get(), nullptr);
  m_tcp_session->connect(host != nullptr ? host : "", port);
}

// The TCP session goes first, while the flows it uses and the callbacks of this object still
// exist.
MdApiSession::~MdApiSession() { m_tcp_session.reset(); }

void MdApiSession::post_to_api(int type, void* param) {
  m_api_reactor->post_event(type, param, nullptr, m_api_handler);
}

void MdApiSession::reconnect(const char* host, const int& port) {
  // Can live on the stack because the synchronous post returns only after handle_event has read
  // it. Zeroing it makes a null host arrive as an empty string.
  Lev1Reconnect change;
  std::memset(&change, 0, sizeof(change));
  if (host != nullptr) zeph_copy_text(change.host, sizeof(change.host), host, sizeof(change.host));
  change.port = port;
  m_reactor->post_event_sync(LEV1_EVENT_RECONNECT, &change, this);
}

int MdApiSession::handle_event(Event* event, void* param) {
  if (event->type == LEV1_EVENT_RECONNECT && param != nullptr) {
    const auto* change = static_cast<const Lev1Reconnect*>(param);
    // Reason 0 marks a disconnect of our own making: on_disconnected posts nothing for it, so
    // switching fronts is not reported as the loss of one.
    m_tcp_session->disconnect(0);
    m_tcp_session->connect(change->host, change->port);
  }
  return 0;
}

void MdApiSession::on_notify(const int&, const int&, void*) {}

void MdApiSession::on_connected() { post_to_api(LEV1_EVENT_FRONT_CONNECTED, nullptr); }

void MdApiSession::on_disconnected(const int& reason) {
  // The reason travels as the pointer's value, not as an address, so the receiver must cast it
  // back and not dereference it.
  if (reason != 0) post_to_api(LEV1_EVENT_FRONT_DISCONNECTED, reinterpret_cast<void*>(static_cast<intptr_t>(reason)));
}

void MdApiSession::on_connect_failed() { post_to_api(LEV1_EVENT_CONNECT_FAILED, nullptr); }

int MdApiSession::collect_local_address(char* mac, char* ip, int* port) {
  // The channel's record of its connection: the socket itself belongs to the market-data
  // reactor, which may be closing and reopening it right now.
  plat::Ipv4Endpoint local;
  const int known = m_tcp_session->get_channel()->local_endpoint(local);
  // Below 0 there is no connection; above 0 the end point is known; at 0 the loopback address and
  // port 0 stand in for it.
  if (known < 0) return -1;
  if (known > 0) {
    plat::format_ipv4(local.address, ip, 16);
    *port = local.port;
  } else {
    std::snprintf(ip, 16, "%s", "127.0.0.1");
    *port = 0;
  }
  return local_adapter_mac(plat::parse_ipv4(ip), mac);
}

int MdApiSession::ReqGetConnectionInfo(int request_id) {
  char mac[21] = {};
  char ip[16] = {};
  int port = 0;
  collect_local_address(mac, ip, &port);
  wire::ZephConnectionInfoField info;
  zero_record(info);
  zeph_copy_cstr(info.InnerIPAddress, ip);
  info.InnerPort = port;
  zeph_copy_cstr(info.MacAddress, mac);
  info.UserRequestID = request_id;
  MutexGuard guard(m_mutex);
  add_leaf(m_writer->begin(0x1000), info);
  m_writer->end();
  return 0;
}

int MdApiSession::ReqUserLogin(const CVeloZephReqUserLoginField& login, int request_id) {
  char mac[21] = {};
  char ip[16] = {};
  int port = 0;
  collect_local_address(mac, ip, &port);
  wire::ZephReqUserLoginField record;
  to_wire(record, login);
  // Defaults come after to_wire so that they fill only what the caller left blank; the product
  // info and the request id are set in every case.
  if (record.AuthMode == '\0') record.AuthMode = '0';
  if (record.Lang == '\0') record.Lang = '0';
  zeph_copy_cstr(record.InterfaceProductInfo, VELO_LEV1_VERSION_TEXT);
  if (record.InnerIPAddress[0] == '\0') zeph_copy_cstr(record.InnerIPAddress, ip);
  if (record.MacAddress[0] == '\0') zeph_copy_cstr(record.MacAddress, mac);
  record.UserRequestID = request_id;
  MutexGuard guard(m_mutex);
  add_leaf(m_writer->begin(0x1002), record);
  m_writer->end();
  return 0;
}

int MdApiSession::ReqUserLogout(const CVeloZephUserLogoutField& logout, int request_id) {
  wire::ZephUserLogoutField record;
  to_wire(record, logout);
  record.UserRequestID = request_id;
  MutexGuard guard(m_mutex);
  add_leaf(m_writer->begin(0x1004), record);
  m_writer->end();
  return 0;
}

int MdApiSession::codes(std::uint16_t message_id, char* codes[], int count, char exchange) {
  MutexGuard guard(m_mutex);
  ZephNode* root = m_writer->begin(message_id);
  for (int i = 0; codes != nullptr && i < count; ++i) {
    wire::ZephSpecificSecurityField leaf;
    zero_record(leaf);
    leaf.ExchangeID = exchange;
    if (codes[i] != nullptr) zeph_copy_cstr(leaf.SecurityID, codes[i]);
    // With 250 codes and 102 leaves a package, code 102 (counting from 0) is refused, which closes
    // the first package and opens the second; code 204 opens the third, which ends with 46 leaves.
    // A new package starts only on a refusal, so exactly 102 codes leave no empty one behind.
    if (!add_leaf(root, leaf)) {  // the package is full: the code opens the next one
      m_writer->end();
      root = m_writer->begin(message_id);
      add_leaf(root, leaf);
    }
  }
  m_writer->end();
  return 0;
}

int MdApiSession::market(std::uint16_t message_id, char market_id) {
  MutexGuard guard(m_mutex);
  char* data = m_writer->begin(message_id)->add_field(field_id<wire::ZephSpecificMarketField>(), kMarketLeaf);
  if (data != nullptr) data[0] = market_id, data[1] = '\0';
  m_writer->end();
  return 0;
}

int MdApiSession::inquiry(std::uint16_t message_id, char exchange, const char* security_id, int request_id) {
  wire::ZephInquiryMarketDataField record;
  zero_record(record);
  record.ExchangeID = exchange;
  if (security_id != nullptr) zeph_copy_cstr(record.SecurityID, security_id);
  record.UserRequestID = request_id;
  MutexGuard guard(m_mutex);
  add_leaf(m_writer->begin(message_id), record);
  m_writer->end();
  return 0;
}

}  // namespace VELOLEV1API
