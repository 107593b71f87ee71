#include "level2api/VeloZephLev2MdApiImpl.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "fields/member_copy.h"
#include "level2api/identity.h"
#include "level2api/lev2_datagram.h"
#include "level2api/lev2_multicast.h"
#include "net/netaddress.h"
#include "zeph/zephcodec.h"

namespace VELOLEV2API {

using VeloBase::ZephNode;

namespace {

// A record read as its structure (records in packages, datagrams and the flow are not aligned).
template <class T>
T load_record(const void* data) {
  T out;
  std::memcpy(static_cast<void*>(&out), data, sizeof(T));
  return out;
}

// The structure handed to a callback: every member copied, texts bounded and NUL-terminated.
template <class T>
T build_structure(const void* record) {
  const T from = load_record<T>(record);
  T to;
  VeloBase::zero_record(to);
  std::memcpy(static_cast<void*>(&to), &from, sizeof(T));
  // SecurityID keeps nothing after its NUL.
  VeloBase::copy_text(to.SecurityID, from.SecurityID);
  return to;
}

int clamp_count(int count) { return count < 0 ? 0 : (count > CVeloZephLev2MdApiImpl::kMaxVolumes ? CVeloZephLev2MdApiImpl::kMaxVolumes : count); }

// The structure size of each single-record dispatch type (index 2 to 8; 1 and 5 carry lists).
constexpr std::size_t kStructureSize[9] = {
    0,
    sizeof(CVeloZephLev2MarketDataField),
    sizeof(CVeloZephLev2IndexField),
    sizeof(CVeloZephLev2TransactionField),
    sizeof(CVeloZephLev2OrderDetailField),
    sizeof(CVeloZephLev2PHMarketDataField),
    sizeof(CVeloZephLev2PHTransactionField),
    sizeof(CVeloZephLev2ResendTransactionField),
    sizeof(CVeloZephLev2ResendOrderDetailField),
};

}  // namespace

CVeloZephLev2MdApi* CVeloZephLev2MdApi::CreateZephLev2MdApi(const TVeloZephMDSubModeType& mode, bool dispatch) {
  return new (std::nothrow) CVeloZephLev2MdApiImpl(mode, dispatch);
}

const char* CVeloZephLev2MdApi::GetApiVersion() { return VELO_L2_VERSION_TEXT; }

CVeloZephLev2MdApiImpl::CVeloZephLev2MdApiImpl(TVeloZephMDSubModeType mode, bool dispatch) : m_mode(mode) {
  if (dispatch) {
    VeloBase::FlowOptions options;
    options.first_segment_size = kDispatchSegmentSize;
    options.later_segment_size = kDispatchSegmentSize;
    options.reuse = true;
    m_dispatch_flow = std::make_unique<VeloBase::CachedFlow>(options);
    m_dispatch_reader = std::make_unique<VeloBase::CachedFlow::Iterator>(m_dispatch_flow.get(), nullptr, nullptr);
    m_dispatch_thread = std::make_unique<VeloBase::uReactor>(nullptr, 0);
    m_dispatch_thread->m_handler = this;
  }
}

CVeloZephLev2MdApiImpl::~CVeloZephLev2MdApiImpl() = default;

bool CVeloZephLev2MdApiImpl::on_own_thread() const {
  return (m_md_session != nullptr && m_md_session->reactor().is_current_thread()) ||
         (m_multicast_session != nullptr && m_multicast_session->on_own_thread()) ||
         (m_dispatch_thread != nullptr && m_dispatch_thread->is_current_thread()) ||
         (m_udp_reactor != nullptr && m_udp_reactor->is_current_thread()) ||
         (m_name_server_reactor != nullptr && m_name_server_reactor->is_current_thread());
}

void CVeloZephLev2MdApiImpl::Release() {
  {
    // A thread waiting in Join returns now; the object goes only once it has left.
    std::unique_lock<std::mutex> lock(m_join_mutex);
    m_releasing = true;
    m_join_cond.notify_all();
    m_join_cond.wait(lock, [this] { return m_joiners == 0; });
  }
  // The name server first: its answer may still start the TCP session. The session is taken
  // before its events stop, and deleted only once the reactor that reads its answer has ended.
  Lev2FensApiSession* fens = m_fens_session.exchange(nullptr);
  if (m_name_server_reactor != nullptr) {
    m_name_server_reactor->stop();
    m_name_server_reactor->join();
  }
  delete fens;  // joins its own reactor
  m_name_server_reactor.reset();
  m_md_session.reset();  // joins its reactor; no hook is called
  m_udp_session.reset();
  if (m_udp_reactor != nullptr) {
    m_udp_reactor->stop();
    m_udp_reactor->join();
    m_udp_reactor.reset();
  }
  m_multicast_session.reset();  // leaves the group without a callback and joins its reactor
  if (m_dispatch_thread != nullptr) {
    m_dispatch_thread->stop();
    m_dispatch_thread->semaphore()->post();
    m_dispatch_thread->join();  // at once when never started
    m_dispatch_thread.reset();
  }
  m_dispatch_reader.reset();
  m_dispatch_flow.reset();
  delete this;
}

void CVeloZephLev2MdApiImpl::Init() {
  if (m_dispatch_thread != nullptr && !m_dispatch_started) {
    m_dispatch_started = true;
    m_dispatch_thread->start();
  }
  if (m_mode == '2') {
    if (!m_multicast_group.empty()) StartMulticastSession();
    return;
  }
  bool fronts, name_servers;
  {
    std::lock_guard<std::mutex> lock(m_address_mutex);
    fronts = !m_fronts.empty();
    name_servers = !m_name_servers.empty();
  }
  if (fronts && m_md_session == nullptr) StartTcpSession();
  if (name_servers) StartNameServerSession();
}

int CVeloZephLev2MdApiImpl::Join() {
  // The session's thread runs until Release: Join waits for that, without holding on to the
  // session that Release deletes.
  std::unique_lock<std::mutex> lock(m_join_mutex);
  if (!m_session_started) return 0;
  ++m_joiners;
  m_join_cond.wait(lock, [this] { return m_releasing; });
  --m_joiners;
  m_join_cond.notify_all();
  return 0;
}

namespace {
// Splits an address list at commas into `list`; a list without any piece is stored unchanged.
void register_addresses(std::map<int, std::string>& list, const char* text) {
  char buffer[CVeloZephLev2MdApiImpl::kAddressTextSize] = {};
  if (text != nullptr) std::strncpy(buffer, text, sizeof(buffer) - 1);
  bool any = false;
  const char* p = buffer;
  while (*p != '\0') {
    const char* end = std::strchr(p, ',');
    const std::size_t n = end == nullptr ? std::strlen(p) : static_cast<std::size_t>(end - p);
    if (n > 0) {
      list.emplace(static_cast<int>(list.size()), std::string(p, n));
      any = true;
    }
    p += n;
    if (*p == ',') ++p;
  }
  if (!any) list.emplace(static_cast<int>(list.size()), std::string(buffer));
}
}  // namespace

void CVeloZephLev2MdApiImpl::RegisterFront(char* address) {
  std::lock_guard<std::mutex> lock(m_address_mutex);
  register_addresses(m_fronts, address);
}

void CVeloZephLev2MdApiImpl::RegisterNameServer(char* address) {
  std::lock_guard<std::mutex> lock(m_address_mutex);
  register_addresses(m_name_servers, address);
}

void CVeloZephLev2MdApiImpl::RegisterMulticast(char* group, char* interface, char* source) {
  if (m_mode != '2') return;
  if (group != nullptr) m_multicast_group = group;
  if (interface != nullptr) m_multicast_interface = interface;
  if (source != nullptr) m_multicast_source = source;
}

void CVeloZephLev2MdApiImpl::RegisterSpi(CVeloZephLev2MdSpi* spi) { m_spi.store(spi); }

void CVeloZephLev2MdApiImpl::RegisterFensUserInfo(CVeloZephFensUserInfoField* info) {
  if (info != nullptr) m_fens_user_info = *info;
}

int CVeloZephLev2MdApiImpl::front_count() {
  std::lock_guard<std::mutex> lock(m_address_mutex);
  return static_cast<int>(m_fronts.size());
}

std::string CVeloZephLev2MdApiImpl::front_at(int index) {
  std::lock_guard<std::mutex> lock(m_address_mutex);
  auto it = m_fronts.find(index);
  return it == m_fronts.end() ? std::string() : it->second;
}

bool CVeloZephLev2MdApiImpl::next_front(std::string& host, int& port) {
  return next_address(m_fronts, m_front_index, host, port);
}

bool CVeloZephLev2MdApiImpl::next_name_server(std::string& host, int& port) {
  return next_address(m_name_servers, m_name_server_index, host, port);
}

bool CVeloZephLev2MdApiImpl::next_address(std::map<int, std::string>& list, int& index, std::string& host, int& port) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(m_address_mutex);
    if (list.empty()) return false;
    index %= static_cast<int>(list.size());
    text = list[index++];
  }
  VeloBase::NetAddress address(text.c_str());
  host = address.m_host != nullptr ? address.m_host : "";
  port = address.m_port;
  return true;
}

void CVeloZephLev2MdApiImpl::StartTcpSession() {
  std::string host;
  int port = 0;
  if (!next_front(host, port)) return;
  m_md_session = std::make_unique<MdApiSession>(host.c_str(), port, this);
  // The feed exists before the TCP session's thread can replace it after a failed connect.
  if (m_mode == '1') StartUdpSession(host, port);
  m_md_session->start();
  {
    std::lock_guard<std::mutex> lock(m_join_mutex);
    m_session_started = true;
  }
}

// Seams for the feeds that attach later: the UDP unicast feed (mode '1'), the multicast session
// (mode '2') and the name-server client. Until then they start nothing.
void CVeloZephLev2MdApiImpl::StartUdpSession(const std::string& host, int port) {
  if (m_udp_reactor == nullptr) {
    m_udp_reactor = std::make_unique<VeloBase::Reactor>();
    m_udp_reactor->start();
  }
  // The old session goes first: its socket is closed before the new one opens.
  m_udp_session.reset();
  m_udp_session = std::make_unique<MDUDPSession>(this, m_udp_reactor.get(), host.c_str(), port);
}

void CVeloZephLev2MdApiImpl::FeedDatagram(const std::uint8_t* data, std::size_t length) {
  Lev2Datagram d;
  switch (parse_lev2_datagram(data, length, d)) {
    case Lev2DatagramKind::MarketData:
    case Lev2DatagramKind::PHMarketData: {
      const Lev2VolumeSide bid{d.bid.count, d.bid.volumes};
      const Lev2VolumeSide ask{d.ask.count, d.ask.volumes};
      if (d.kind == Lev2DatagramKind::MarketData) {
        PushMarketData(d.record, d.has_bid ? &bid : nullptr, d.has_ask ? &ask : nullptr);
      } else {
        PushPHMarketData(d.record, d.has_bid ? &bid : nullptr, d.has_ask ? &ask : nullptr);
      }
      return;
    }
    case Lev2DatagramKind::Single:
      switch (d.type) {
        case kLev2PHTransaction: PushPHTransaction(d.record); return;
        case kLev2Index: PushIndex(d.record); return;
        case kLev2Transaction: PushTransaction(d.record); return;
        case kLev2OrderDetail: PushOrderDetail(d.record); return;
        case kLev2ResendTransaction: PushResendTransaction(d.record); return;
        case kLev2ResendOrderDetail: PushResendOrderDetail(d.record); return;
        default: return;
      }
    default:
      return;
  }
}
void CVeloZephLev2MdApiImpl::StartNameServerSession() {
  if (m_name_server_reactor != nullptr) return;  // one exchange per object
  std::string host;
  int port = 0;
  if (!next_name_server(host, port)) return;
  m_name_server_reactor = std::make_unique<VeloBase::Reactor>();
  m_name_server_reactor->start();
  auto* session = new Lev2FensApiSession(host.c_str(), port, &m_fens_user_info, m_name_server_reactor.get(), this);
  m_fens_session.store(session);
  {
    std::lock_guard<std::mutex> lock(m_join_mutex);
    m_session_started = true;
  }
  session->start();
}

int CVeloZephLev2MdApiImpl::handle_event(VeloBase::Event* event, void* param) {
  switch (event->type) {
    case VeloBase::FENS_EVENT_CONNECT_FAILED: {
      std::string host;
      int port = 0;
      if (!next_name_server(host, port)) return 0;
      if (Lev2FensApiSession* session = m_fens_session.load()) session->set_address(host.c_str(), port);
      return 0;
    }
    case VeloBase::FENS_EVENT_ANSWER: {
      const auto* answer = static_cast<const Lev2FensAnswer*>(param);
      for (int i = 0; answer != nullptr && i < answer->count; ++i) {
        char text[Lev2FensAnswer::kTextSize];
        std::memcpy(text, answer->fronts[i], sizeof text);
        RegisterFront(text);
      }
      bool fronts;
      {
        std::lock_guard<std::mutex> lock(m_address_mutex);
        fronts = !m_fronts.empty();
      }
      if (fronts && m_md_session == nullptr) StartTcpSession();
      return 0;
    }
    case VeloBase::FENS_EVENT_FINISHED:
      // The answer has been handled: the session goes (its thread is joined here), and this
      // reactor ends after this event; Release joins and deletes it.
      delete m_fens_session.exchange(nullptr);
      m_name_server_reactor->stop();
      return 0;
    default:
      return 0;  // a lost connection: the session tries again by itself
  }
}
void CVeloZephLev2MdApiImpl::StartMulticastSession() {
  if (m_multicast_session != nullptr) return;
  VeloBase::NetAddress address(m_multicast_group.c_str());
  const std::string host = address.m_host != nullptr ? address.m_host : "";
  m_multicast_session = std::make_unique<MDMulticastSession>(this, host.c_str(), address.m_port,
                                                             m_multicast_interface.c_str(), m_multicast_source.c_str());
  m_multicast_session->start();
  std::lock_guard<std::mutex> lock(m_join_mutex);
  m_session_started = true;
}

int CVeloZephLev2MdApiImpl::list_request(char* codes[], int count, char exchange, int kind) {
  if (!m_logged_in.load()) return -3;
  if (m_mode == '2') {
    if (m_multicast_session == nullptr) return -3;
    return m_multicast_session->post_subscription(kind, codes, count, exchange);
  }
  if (m_md_session == nullptr) return -1;
  return m_md_session->SendSubscribe(codes, count, exchange, lev2_kind_request(kind));
}

#define VELO_L2_LIST_DEF(Name, Kind)                                                                 \
  int CVeloZephLev2MdApiImpl::Name(char* codes[], int count, TVeloZephExchangeIDType exchange) { \
    return list_request(codes, count, exchange, Kind);                                             \
  }
VELO_L2_LIST_DEF(SubscribeMarketData, 0)
VELO_L2_LIST_DEF(UnSubscribeMarketData, 1)
VELO_L2_LIST_DEF(SubscribeIndex, 2)
VELO_L2_LIST_DEF(UnSubscribeIndex, 3)
VELO_L2_LIST_DEF(SubscribeTransaction, 4)
VELO_L2_LIST_DEF(UnSubscribeTransaction, 5)
VELO_L2_LIST_DEF(SubscribeOrderDetail, 6)
VELO_L2_LIST_DEF(UnSubscribeOrderDetail, 7)
VELO_L2_LIST_DEF(SubscribePHMarketData, 8)
VELO_L2_LIST_DEF(UnSubscribePHMarketData, 9)
VELO_L2_LIST_DEF(SubscribePHTransaction, 10)
VELO_L2_LIST_DEF(UnSubscribePHTransaction, 11)
VELO_L2_LIST_DEF(SubscribeResendTransaction, 12)
VELO_L2_LIST_DEF(UnSubscribeResendTransaction, 13)
VELO_L2_LIST_DEF(SubscribeResendOrderDetail, 14)
VELO_L2_LIST_DEF(UnSubscribeResendOrderDetail, 15)
#undef VELO_L2_LIST_DEF

int CVeloZephLev2MdApiImpl::ReqUserLogin(CVeloZephReqUserLoginField* request, int request_id) {
  if (m_mode == '2') return m_multicast_session == nullptr ? -1 : m_multicast_session->ReqUserLogin(request, request_id);
  if (m_md_session == nullptr) return -1;
  return m_md_session->SendUserLogin(request, request_id);
}

int CVeloZephLev2MdApiImpl::ReqUserLogout(CVeloZephUserLogoutField* request, int request_id) {
  if (m_mode == '2') return m_multicast_session == nullptr ? -1 : m_multicast_session->ReqUserLogout(request, request_id);
  if (m_md_session == nullptr) return -1;
  return m_md_session->SendUserLogout(request, request_id);
}

// ---- Session reports

void CVeloZephLev2MdApiImpl::OnFrontConnected() {
  if (CVeloZephLev2MdSpi* spi = m_spi.load()) spi->OnFrontConnected();
}

void CVeloZephLev2MdApiImpl::OnFrontDisconnected(const int& reason) {
  m_logged_in.store(false);
  if (CVeloZephLev2MdSpi* spi = m_spi.load()) spi->OnFrontDisconnected(reason);
}

void CVeloZephLev2MdApiImpl::OnFrontConnectFailed() {
  std::string host;
  int port = 0;
  if (m_md_session == nullptr || !next_front(host, port)) return;
  m_md_session->set_address(host.c_str(), port);
  if (m_mode == '1') StartUdpSession(host, port);  // the UDP feed follows the front
}

void CVeloZephLev2MdApiImpl::OnRspUserLogin(CVeloZephRspUserLoginField* data, CVeloZephRspInfoField* result,
                                            int request_id) {
  if (result->ErrorID == 0) {
    m_logged_in.store(true);
    // The feed learns the new session id (the send's result is of no use here).
    if (m_udp_session != nullptr && data != nullptr) m_udp_session->register_session(data->SessionID);
  }
  if (CVeloZephLev2MdSpi* spi = m_spi.load()) spi->OnRspUserLogin(data, result, request_id, true);
}

void CVeloZephLev2MdApiImpl::OnRspUserLogout(CVeloZephUserLogoutField* data, CVeloZephRspInfoField* result,
                                             int request_id) {
  m_logged_in.store(false);
  if (CVeloZephLev2MdSpi* spi = m_spi.load()) spi->OnRspUserLogout(data, result, request_id, true);
}

void CVeloZephLev2MdApiImpl::OnRspSubscription(CVeloZephSpecificSecurityField* data, CVeloZephRspInfoField* result,
                                               int kind) {
  CVeloZephLev2MdSpi* spi = m_spi.load();
  if (spi == nullptr) return;
  using Callback = void (CVeloZephLev2MdSpi::*)(CVeloZephSpecificSecurityField*, CVeloZephRspInfoField*, int, bool);
  static constexpr Callback kCallbacks[16] = {
      &CVeloZephLev2MdSpi::OnRspSubMarketData,         &CVeloZephLev2MdSpi::OnRspUnSubMarketData,
      &CVeloZephLev2MdSpi::OnRspSubIndex,              &CVeloZephLev2MdSpi::OnRspUnSubIndex,
      &CVeloZephLev2MdSpi::OnRspSubTransaction,        &CVeloZephLev2MdSpi::OnRspUnSubTransaction,
      &CVeloZephLev2MdSpi::OnRspSubOrderDetail,        &CVeloZephLev2MdSpi::OnRspUnSubOrderDetail,
      &CVeloZephLev2MdSpi::OnRspSubPHMarketData,       &CVeloZephLev2MdSpi::OnRspUnSubPHMarketData,
      &CVeloZephLev2MdSpi::OnRspSubPHTransaction,      &CVeloZephLev2MdSpi::OnRspUnSubPHTransaction,
      &CVeloZephLev2MdSpi::OnRspSubResendTransaction,  &CVeloZephLev2MdSpi::OnRspUnSubResendTransaction,
      &CVeloZephLev2MdSpi::OnRspSubResendOrderDetail,  &CVeloZephLev2MdSpi::OnRspUnSubResendOrderDetail,
  };
  if (kind < 0 || kind >= 16) return;
  (spi->*kCallbacks[kind])(data, result, 0, true);
}

void CVeloZephLev2MdApiImpl::OnPush(std::uint16_t message_id, const ZephNode::Header* root) {
  if (message_id == L2_RTN_MARKET_DATA) {
    DecodeRtnMarketData(root);
  } else if (message_id == L2_RTN_PH_MARKET_DATA) {
    DecodeRtnPHMarketData(root);
  } else {
    DecodeRtnSingle(message_id, root);
  }
}

// ---- TCP push decoders

void CVeloZephLev2MdApiImpl::DecodeRtnMarketData(const ZephNode::Header* root) {
  const Lev2Snapshot* snapshot = m_order_book.merge(root);
  if (snapshot == nullptr) return;
  const Lev2VolumeSide bid{snapshot->NumBidOrder, snapshot->BidOrderVolumes};
  const Lev2VolumeSide ask{snapshot->NumAskOrder, snapshot->AskOrderVolumes};
  PushMarketData(snapshot, &bid, &ask);
}

void CVeloZephLev2MdApiImpl::DecodeRtnPHMarketData(const ZephNode::Header* root) {
  const char* record = nullptr;
  const char* bid = nullptr;
  const char* ask = nullptr;
  VeloBase::ZephLeafWalker walker(root);
  VeloBase::ZephLeaf leaf;
  while (walker.next(leaf)) {
    if (leaf.tag == wire::ZephLev2PHMarketDataField::kFieldId && leaf.length >= sizeof(CVeloZephLev2PHMarketDataField)) {
      record = leaf.data;
    } else if (leaf.tag == wire::ZephLev2BidPriceOrderVolumesField::kFieldId &&
               leaf.length >= sizeof(wire::ZephLev2BidPriceOrderVolumesField)) {
      bid = leaf.data;
    } else if (leaf.tag == wire::ZephLev2AskPriceOrderVolumesField::kFieldId &&
               leaf.length >= sizeof(wire::ZephLev2AskPriceOrderVolumesField)) {
      ask = leaf.data;
    }
  }
  if (record == nullptr) return;
  if (bid == nullptr || ask == nullptr) {
    PushPHMarketData(record, nullptr, nullptr);
    return;
  }
  const Lev2VolumeSide bid_side{load_record<std::int32_t>(bid), bid + 4};
  const Lev2VolumeSide ask_side{load_record<std::int32_t>(ask), ask + 4};
  PushPHMarketData(record, &bid_side, &ask_side);
}

void CVeloZephLev2MdApiImpl::DecodeRtnSingle(std::uint16_t message_id, const ZephNode::Header* root) {
  std::uint8_t type = 0;
  switch (message_id) {
    case L2_RTN_INDEX: type = L2_DISPATCH_INDEX; break;
    case L2_RTN_TRANSACTION: type = L2_DISPATCH_TRANSACTION; break;
    case L2_RTN_ORDER_DETAIL: type = L2_DISPATCH_ORDER_DETAIL; break;
    case L2_RTN_PH_TRANSACTION: type = L2_DISPATCH_PH_TRANSACTION; break;
    case L2_RTN_RESEND_TRANSACTION: type = L2_DISPATCH_RESEND_TRANSACTION; break;
    case L2_RTN_RESEND_ORDER_DETAIL: type = L2_DISPATCH_RESEND_ORDER_DETAIL; break;
    default: return;
  }
  VeloBase::ZephLeafWalker walker(root);
  VeloBase::ZephLeaf leaf;
  // The first leaf whatever its id, when it holds the whole record.
  if (!walker.next(leaf) || leaf.length < kStructureSize[type]) return;
  push_single(type, leaf.data, kStructureSize[type]);
}

// ---- Delivery

void CVeloZephLev2MdApiImpl::PushMarketData(const void* record, const Lev2VolumeSide* bid, const Lev2VolumeSide* ask) {
  push_with_volumes(L2_DISPATCH_MARKET_DATA, record, sizeof(CVeloZephLev2MarketDataField), bid, ask);
}
void CVeloZephLev2MdApiImpl::PushPHMarketData(const void* record, const Lev2VolumeSide* bid, const Lev2VolumeSide* ask) {
  push_with_volumes(L2_DISPATCH_PH_MARKET_DATA, record, sizeof(CVeloZephLev2PHMarketDataField), bid, ask);
}
void CVeloZephLev2MdApiImpl::PushIndex(const void* r) { push_single(L2_DISPATCH_INDEX, r, kStructureSize[2]); }
void CVeloZephLev2MdApiImpl::PushTransaction(const void* r) { push_single(L2_DISPATCH_TRANSACTION, r, kStructureSize[3]); }
void CVeloZephLev2MdApiImpl::PushOrderDetail(const void* r) { push_single(L2_DISPATCH_ORDER_DETAIL, r, kStructureSize[4]); }
void CVeloZephLev2MdApiImpl::PushPHTransaction(const void* r) { push_single(L2_DISPATCH_PH_TRANSACTION, r, kStructureSize[6]); }
void CVeloZephLev2MdApiImpl::PushResendTransaction(const void* r) {
  push_single(L2_DISPATCH_RESEND_TRANSACTION, r, kStructureSize[7]);
}
void CVeloZephLev2MdApiImpl::PushResendOrderDetail(const void* r) {
  push_single(L2_DISPATCH_RESEND_ORDER_DETAIL, r, kStructureSize[8]);
}

template <class Fill>
void CVeloZephLev2MdApiImpl::append_dispatch(std::uint16_t length, Fill fill) {
  std::lock_guard<std::mutex> lock(m_delivery_mutex);
  char* room = m_dispatch_flow->reserve(length);
  fill(room);
  m_dispatch_flow->append(length);
  m_dispatch_thread->semaphore()->post();
}

void CVeloZephLev2MdApiImpl::push_with_volumes(std::uint8_t type, const void* record, std::size_t size,
                                               const Lev2VolumeSide* bid, const Lev2VolumeSide* ask) {
  const bool lists = bid != nullptr && ask != nullptr;
  if (m_dispatch_flow != nullptr) {
    // The record keeps the counts it copies (at most 50 a side), so its offsets hold.
    const int bids = lists ? clamp_count(bid->count) : 0;
    const int asks = lists ? clamp_count(ask->count) : 0;
    const std::size_t head = 3 + size;
    const auto length = static_cast<std::uint16_t>(head + 4 * (bids + asks));
    append_dispatch(length, [&](char* out) {
      out[0] = static_cast<char>(type);
      out[1] = static_cast<char>(bids);
      out[2] = static_cast<char>(asks);
      if (type == L2_DISPATCH_MARKET_DATA) {
        const auto s = build_structure<CVeloZephLev2MarketDataField>(record);
        std::memcpy(out + 3, &s, size);
      } else {
        const auto s = build_structure<CVeloZephLev2PHMarketDataField>(record);
        std::memcpy(out + 3, &s, size);
      }
      if (bids > 0) std::memcpy(out + head, bid->volumes, 4 * static_cast<std::size_t>(bids));
      if (asks > 0) std::memcpy(out + head + 4 * bids, ask->volumes, 4 * static_cast<std::size_t>(asks));
    });
    return;
  }
  CVeloZephLev2MdSpi* spi = m_spi.load();
  if (spi == nullptr) return;
  // Volumes copied out of the record (aligned for the callback), at most 50 a side; the counts
  // go to the callback as received.
  std::int32_t bid_volumes[kMaxVolumes] = {};
  std::int32_t ask_volumes[kMaxVolumes] = {};
  int bid_count = 0, ask_count = 0;
  int* bid_ptr = nullptr;
  int* ask_ptr = nullptr;
  if (lists) {
    bid_count = bid->count;
    ask_count = ask->count;
    std::memcpy(bid_volumes, bid->volumes, 4 * static_cast<std::size_t>(clamp_count(bid_count)));
    std::memcpy(ask_volumes, ask->volumes, 4 * static_cast<std::size_t>(clamp_count(ask_count)));
    bid_ptr = bid_volumes;
    ask_ptr = ask_volumes;
  }
  if (type == L2_DISPATCH_MARKET_DATA) {
    auto s = build_structure<CVeloZephLev2MarketDataField>(record);
    std::lock_guard<std::mutex> lock(m_delivery_mutex);
    spi->OnRtnMarketData(&s, bid_count, bid_ptr, ask_count, ask_ptr);
  } else {
    auto s = build_structure<CVeloZephLev2PHMarketDataField>(record);
    std::lock_guard<std::mutex> lock(m_delivery_mutex);
    spi->OnRtnPHMarketData(&s, bid_count, bid_ptr, ask_count, ask_ptr);
  }
}

void CVeloZephLev2MdApiImpl::push_single(std::uint8_t type, const void* record, std::size_t size) {
  if (m_dispatch_flow != nullptr) {
    append_dispatch(static_cast<std::uint16_t>(1 + size), [&](char* out) {
      out[0] = static_cast<char>(type);
      // Build the structure (texts bounded) on the way in.
      alignas(8) char structure[sizeof(CVeloZephLev2IndexField)];
      switch (type) {
#define VELO_L2_BUILD(T, S)                                    \
  case T: {                                                    \
    const auto s = build_structure<S>(record);                 \
    std::memcpy(structure, &s, sizeof(S));                     \
    break;                                                     \
  }
        VELO_L2_BUILD(L2_DISPATCH_INDEX, CVeloZephLev2IndexField)
        VELO_L2_BUILD(L2_DISPATCH_TRANSACTION, CVeloZephLev2TransactionField)
        VELO_L2_BUILD(L2_DISPATCH_ORDER_DETAIL, CVeloZephLev2OrderDetailField)
        VELO_L2_BUILD(L2_DISPATCH_PH_TRANSACTION, CVeloZephLev2PHTransactionField)
        VELO_L2_BUILD(L2_DISPATCH_RESEND_TRANSACTION, CVeloZephLev2ResendTransactionField)
        VELO_L2_BUILD(L2_DISPATCH_RESEND_ORDER_DETAIL, CVeloZephLev2ResendOrderDetailField)
#undef VELO_L2_BUILD
        default:
          break;
      }
      std::memcpy(out + 1, structure, size);
    });
    return;
  }
  if (m_spi.load() == nullptr) return;
  deliver_single(type, record);
}

void CVeloZephLev2MdApiImpl::deliver_single(std::uint8_t type, const void* record) {
  CVeloZephLev2MdSpi* spi = m_spi.load();
  if (spi == nullptr) return;
  switch (type) {
#define VELO_L2_DELIVER(T, S, Callback)                   \
  case T: {                                               \
    auto s = build_structure<S>(record);                  \
    std::lock_guard<std::mutex> lock(m_delivery_mutex);   \
    spi->Callback(&s);                                    \
    break;                                                \
  }
    VELO_L2_DELIVER(L2_DISPATCH_INDEX, CVeloZephLev2IndexField, OnRtnIndex)
    VELO_L2_DELIVER(L2_DISPATCH_TRANSACTION, CVeloZephLev2TransactionField, OnRtnTransaction)
    VELO_L2_DELIVER(L2_DISPATCH_ORDER_DETAIL, CVeloZephLev2OrderDetailField, OnRtnOrderDetail)
    VELO_L2_DELIVER(L2_DISPATCH_PH_TRANSACTION, CVeloZephLev2PHTransactionField, OnRtnPHTransaction)
    VELO_L2_DELIVER(L2_DISPATCH_RESEND_TRANSACTION, CVeloZephLev2ResendTransactionField, OnRtnResendTransaction)
    VELO_L2_DELIVER(L2_DISPATCH_RESEND_ORDER_DETAIL, CVeloZephLev2ResendOrderDetailField, OnRtnResendOrderDetail)
#undef VELO_L2_DELIVER
    default:
      break;
  }
}

bool CVeloZephLev2MdApiImpl::poll() {
  if (m_dispatch_reader == nullptr || m_dispatch_thread == nullptr || !m_dispatch_thread->is_current_thread()) {
    return false;
  }
  int taken = 0;
  for (; taken < kDrainPerPoll; ++taken) {
    VeloBase::CachedFlow::Iterator::Record* record = m_dispatch_reader->next();
    if (record == nullptr) break;
    const auto* data = reinterpret_cast<const std::uint8_t*>(record->data);
    const std::uint16_t length = record->length;
    const std::uint8_t type = length > 0 ? data[0] : 0;
    CVeloZephLev2MdSpi* spi = m_spi.load();
    if (type == L2_DISPATCH_MARKET_DATA || type == L2_DISPATCH_PH_MARKET_DATA) {
      const std::size_t size = kStructureSize[type];
      const int bids = length >= 3 ? data[1] : 0;
      const int asks = length >= 3 ? data[2] : 0;
      if (length < 3 + size + 4 * static_cast<std::size_t>(bids + asks) || spi == nullptr) continue;
      std::int32_t bid_volumes[kMaxVolumes] = {};
      std::int32_t ask_volumes[kMaxVolumes] = {};
      std::memcpy(bid_volumes, data + 3 + size, 4 * static_cast<std::size_t>(clamp_count(bids)));
      std::memcpy(ask_volumes, data + 3 + size + 4 * bids, 4 * static_cast<std::size_t>(clamp_count(asks)));
      int* bid_ptr = bids != 0 ? bid_volumes : nullptr;
      int* ask_ptr = asks != 0 ? ask_volumes : nullptr;
      if (type == L2_DISPATCH_MARKET_DATA) {
        auto s = load_record<CVeloZephLev2MarketDataField>(data + 3);
        spi->OnRtnMarketData(&s, bids, bid_ptr, asks, ask_ptr);
      } else {
        auto s = load_record<CVeloZephLev2PHMarketDataField>(data + 3);
        spi->OnRtnPHMarketData(&s, bids, bid_ptr, asks, ask_ptr);
      }
      continue;
    }
    if (type >= L2_DISPATCH_INDEX && type <= L2_DISPATCH_RESEND_ORDER_DETAIL) {
      if (length < 1 + kStructureSize[type] || spi == nullptr) continue;
      switch (type) {
#define VELO_L2_DRAIN(T, S, Callback)                  \
  case T: {                                            \
    auto s = load_record<S>(data + 1);                 \
    spi->Callback(&s);                                 \
    break;                                             \
  }
        VELO_L2_DRAIN(L2_DISPATCH_INDEX, CVeloZephLev2IndexField, OnRtnIndex)
        VELO_L2_DRAIN(L2_DISPATCH_TRANSACTION, CVeloZephLev2TransactionField, OnRtnTransaction)
        VELO_L2_DRAIN(L2_DISPATCH_ORDER_DETAIL, CVeloZephLev2OrderDetailField, OnRtnOrderDetail)
        VELO_L2_DRAIN(L2_DISPATCH_PH_TRANSACTION, CVeloZephLev2PHTransactionField, OnRtnPHTransaction)
        VELO_L2_DRAIN(L2_DISPATCH_RESEND_TRANSACTION, CVeloZephLev2ResendTransactionField, OnRtnResendTransaction)
        VELO_L2_DRAIN(L2_DISPATCH_RESEND_ORDER_DETAIL, CVeloZephLev2ResendOrderDetailField, OnRtnResendOrderDetail)
#undef VELO_L2_DRAIN
        default:
          break;
      }
      continue;
    }
    std::printf("Unknown market data type![%u]\n", static_cast<unsigned>(type));
    std::fflush(stdout);
  }
  if (taken > 0) {
    m_last_drain.store(taken);
    m_drain_rounds.fetch_add(1);
  }
  return taken > 0;
}

}  // namespace VELOLEV2API
