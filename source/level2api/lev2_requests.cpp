// The level-2 API object's requests (login, logout, the subscription lists) and the reports of
// its sessions (connection, login, logout, subscription answers).
#include "level2api/VeloZephLev2MdApiImpl.h"

#include <iterator>

#include "level2api/lev2_messages.h"
#include "level2api/lev2_multicast.h"

namespace VELOLEV2API {

// Shared body of the sixteen list calls below. Mode '2' hands the list to the multicast session;
// in the other modes it goes to the TCP session with the kind turned into its request id. Returns
// -3 when not logged in or when mode '2' has no multicast session, and -1 when there is no TCP
// session; otherwise the session's own result.
int CVeloZephLev2MdApiImpl::list_request(char* codes[], int count, char exchange, int kind) {
  if (!m_logged_in.load()) return -3;
  if (m_mode == '2') {
    if (m_multicast_session == nullptr) return -3;
    return m_multicast_session->post_subscription(kind, codes, count, exchange);
  }
  // Loaded once into a local, so the null check and the call use the same pointer even if the
  // member changes between them.
  MdApiSession* session = m_md_session.load();
  if (session == nullptr) return -1;
  return session->SendSubscribe(codes, count, exchange, lev2_kind_request(kind));
}

// Kinds come in pairs, even to subscribe and odd to unsubscribe. The number is also the index into
// kCallbacks in OnRspSubscription, so both lists must keep the same order: kind 5,
// UnSubscribeTransaction, is answered through OnRspUnSubTransaction.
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
  // Login does not check m_logged_in, since it is the call that leads to the flag being set. A
  // missing session gives -1 here in both branches, unlike the -3 of list_request.
  if (m_mode == '2') return m_multicast_session == nullptr ? -1 : m_multicast_session->ReqUserLogin(request, request_id);
  MdApiSession* session = m_md_session.load();
  return session == nullptr ? -1 : session->SendUserLogin(request, request_id);
}

int CVeloZephLev2MdApiImpl::ReqUserLogout(CVeloZephUserLogoutField* request, int request_id) {
  // The flag stays set until the logout answer or a disconnect arrives, so list requests are still
  // accepted in between.
  if (m_mode == '2') return m_multicast_session == nullptr ? -1 : m_multicast_session->ReqUserLogout(request, request_id);
  MdApiSession* session = m_md_session.load();
  return session == nullptr ? -1 : session->SendUserLogout(request, request_id);
}

// ---- Session reports

void CVeloZephLev2MdApiImpl::OnFrontConnected() {
  if (CVeloZephLev2MdSpi* spi = m_spi.load()) spi->OnFrontConnected();
}

void CVeloZephLev2MdApiImpl::OnFrontDisconnected(const int& reason) {
  // Cleared before the callback, so a list request made from inside it already gets -3.
  m_logged_in.store(false);
  if (CVeloZephLev2MdSpi* spi = m_spi.load()) spi->OnFrontDisconnected(reason);
}

void CVeloZephLev2MdApiImpl::OnFrontConnectFailed() {
  // The session that failed is the one whose thread runs this: Release ends that thread before
  // it lets the session go.
  MdApiSession* session = m_md_session.load();
  // Without a published TCP session there is nothing to point at another front.
  if (session == nullptr) return;
  if (m_probe) m_probe(Probe::connect_failed);
  std::string host;
  int port = 0;
  // The release check comes first, so no front is taken from the list once Release has begun.
  if (m_lifetime.releasing() || !next_front(host, port)) return;  // no new front, no new feed
  session->set_address(host.c_str(), port);
  if (m_mode != '1') return;
  if (m_probe) m_probe(Probe::feed_follows);
  // Checked a second time because Release may have begun on another thread since the test above.
  if (!m_lifetime.releasing()) StartUdpSession(host, port);  // the UDP feed follows the front
}

void CVeloZephLev2MdApiImpl::OnRspUserLogin(CVeloZephRspUserLoginField* data, CVeloZephRspInfoField* result,
                                            int request_id) {
  // A refused login leaves m_logged_in as it was, but the application still gets the answer below.
  // The flag is set before that callback, so the application can subscribe from inside it.
  if (result->ErrorID == 0) {
    m_logged_in.store(true);
    // The feed learns the new session id (the send's result is of no use here).
    if (m_udp_session != nullptr && data != nullptr) m_udp_session->register_session(data->SessionID);
  }
  if (CVeloZephLev2MdSpi* spi = m_spi.load()) spi->OnRspUserLogin(data, result, request_id, true);
}

void CVeloZephLev2MdApiImpl::OnRspUserLogout(CVeloZephUserLogoutField* data, CVeloZephRspInfoField* result,
                                             int request_id) {
  // Cleared whatever the result says: a logout answer with an error also ends list requests until
  // the next successful login.
  m_logged_in.store(false);
  if (CVeloZephLev2MdSpi* spi = m_spi.load()) spi->OnRspUserLogout(data, result, request_id, true);
}

// Passes a subscription answer to the callback of its kind. The callbacks share one signature, so
// a table of member pointers replaces a switch; kind 0 reaches OnRspSubMarketData and kind 15
// OnRspUnSubResendOrderDetail.
void CVeloZephLev2MdApiImpl::OnRspSubscription(CVeloZephSpecificSecurityField* data, CVeloZephRspInfoField* result,
                                               int kind) {
  CVeloZephLev2MdSpi* spi = m_spi.load();
  if (spi == nullptr) return;
  using Callback = void (CVeloZephLev2MdSpi::*)(CVeloZephSpecificSecurityField*, CVeloZephRspInfoField*, int, bool);
  static constexpr Callback kCallbacks[] = {
      &CVeloZephLev2MdSpi::OnRspSubMarketData,         &CVeloZephLev2MdSpi::OnRspUnSubMarketData,
      &CVeloZephLev2MdSpi::OnRspSubIndex,              &CVeloZephLev2MdSpi::OnRspUnSubIndex,
      &CVeloZephLev2MdSpi::OnRspSubTransaction,        &CVeloZephLev2MdSpi::OnRspUnSubTransaction,
      &CVeloZephLev2MdSpi::OnRspSubOrderDetail,        &CVeloZephLev2MdSpi::OnRspUnSubOrderDetail,
      &CVeloZephLev2MdSpi::OnRspSubPHMarketData,       &CVeloZephLev2MdSpi::OnRspUnSubPHMarketData,
      &CVeloZephLev2MdSpi::OnRspSubPHTransaction,      &CVeloZephLev2MdSpi::OnRspUnSubPHTransaction,
      &CVeloZephLev2MdSpi::OnRspSubResendTransaction,  &CVeloZephLev2MdSpi::OnRspUnSubResendTransaction,
      &CVeloZephLev2MdSpi::OnRspSubResendOrderDetail,  &CVeloZephLev2MdSpi::OnRspUnSubResendOrderDetail,
  };
  // Adding a list request without its callback, or the reverse, stops the build here. The order of
  // the entries is not checked.
  static_assert(std::size(kCallbacks) == std::size(kLev2KindRequests), "one answer callback per list request");
  // The kind indexes the table directly, so values outside it are dropped first. The request id is
  // passed as 0 because the sink's subscription report carries none.
  if (kind < 0 || kind >= kLev2AnswerKinds) return;
  (spi->*kCallbacks[kind])(data, result, 0, true);
}

}  // namespace VELOLEV2API
