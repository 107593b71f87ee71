#include "orderapi/userapisession.h"

#include <cstdio>
#include <cstring>

#include "orderapi/order_requests.h"
#include "orderapi/request_encoders.h"
#include "net/adaptermac.h"
#include "platform/socket.h"

namespace ZIVOZUVUVERU {

using namespace VeloBase;

SessionLink::SessionLink(ChannelReactor* reactor, ZephClientSession* listener, int first_segment, int later_segment,
                         bool scramble)
    : request_flow(std::make_unique<ZephFlow>(1, VeloBase::FlowOptions{.first_segment_size = first_segment,
                                                                       .later_segment_size = later_segment,
                                                                       .reuse = true})),
      writer(std::make_unique<ZephFlowWriter>(request_flow.get(), false)),
      response_flow(std::make_unique<ZephFlow>(1, VeloBase::FlowOptions{.first_segment_size = first_segment,
                                                                        .later_segment_size = later_segment,
                                                                        .reuse = true})),
      tcp_session(std::make_unique<TcpZephClientSession>(reactor, listener)) {
  tcp_session->channel()->set_scramble(scramble);
  tcp_session->subscribe(response_flow.get());
  tcp_session->publish(request_flow.get(), nullptr);
}

void post_address_change(Reactor* reactor, int event, Handler* target, const char* host, int port) {
  AddressChange change;
  std::memset(&change, 0, sizeof(change));
  if (host != nullptr) std::snprintf(change.host, sizeof(change.host), "%s", host);
  change.port = port;
  reactor->post_event_sync(event, &change, target);
}

UserApiSession::UserApiSession(Handler* api_handler, ChannelReactor* user_reactor, const char* host, int port,
                               ChannelReactor* api_reactor, bool scramble)
    : ZephClientSession(user_reactor, nullptr),
      m_api_handler(api_handler),
      m_api_reactor(api_reactor),
      m_link(user_reactor, this, kFirstSegment, kLaterSegment, scramble) {
  m_link.tcp_session->connect(host, port);
}

UserApiSession::~UserApiSession() = default;

void UserApiSession::post_to_api(int type, void* param) {
  m_api_reactor->post_event(type, param, nullptr, m_api_handler);
}

void UserApiSession::change_address(const char* host, const int& port) {
  post_address_change(m_reactor, TRADER_EVENT_USER_ADDRESS, this, host, port);
}

void UserApiSession::subscribe_flow(ZephFlow* flow, int start) {
  FlowSubscription subscription{flow, start};
  m_reactor->post_event_sync(TRADER_EVENT_SUBSCRIBE_FLOW, &subscription, this);
}

int UserApiSession::handle_event(Event* event, void* param) {
  if (event->type == TRADER_EVENT_USER_ADDRESS) {
    const auto* change = static_cast<const AddressChange*>(param);
    m_link.tcp_session->disconnect(0);
    m_link.tcp_session->connect(change->host, change->port);
  } else if (event->type == TRADER_EVENT_SUBSCRIBE_FLOW) {
    const auto* subscription = static_cast<const FlowSubscription*>(param);
    if (subscription->flow->count() != subscription->start || subscription->flow->start() != subscription->start)
      subscription->flow->reset(subscription->start);
    m_link.tcp_session->subscribe(subscription->flow);
    // The flow is asked for now, before the login is reported: the first
    // returns of an order sent right after the login are not held back.
    m_link.tcp_session->announce_subscriptions();
    for (VeloBase::ZephFlow*& kept : m_push_flows) {
      if (kept == nullptr || kept == subscription->flow) {
        kept = subscription->flow;
        break;
      }
    }
  }
  return 0;
}

int UserApiSession::local_address(char* mac, char* ip, int* port) {
  // The channel's record of its connection: the socket itself belongs to the
  // user reactor, which may be closing and reopening it right now.
  plat::Ipv4Endpoint local;
  const int known = m_link.tcp_session->get_channel()->local_endpoint(local);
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

int UserApiSession::ReqGetConnectionInfo(int request_id) {
  // The address (and the adapter list behind the MAC) is found before the mutex is taken:
  // the mutex serialises the writers of the request flow and nothing else.
  char mac[21] = {};
  char ip[16] = {};
  int port = 0;
  local_address(mac, ip, &port);
  MutexGuard guard(m_mutex);
  return encode::ReqGetConnectionInfo(*m_link.writer, request_id, encode::LocalAddress{ip, port, mac});
}

int UserApiSession::ReqUserLogin(const CVeloZephReqUserLoginField& login, int request_id) {
  // The address (and the adapter list behind the MAC) is found before the mutex is taken:
  // the mutex serialises the writers of the request flow and nothing else.
  char mac[21] = {};
  char ip[16] = {};
  int port = 0;
  local_address(mac, ip, &port);
  MutexGuard guard(m_mutex);
  return encode::ReqUserLogin(*m_link.writer, login, request_id, encode::LocalAddress{ip, port, mac});
}

void UserApiSession::set_limits(int insert_limit, int action_limit) {
  MutexGuard guard(m_mutex);
  m_limits.set_limits(insert_limit, action_limit);
}

void UserApiSession::align_samples() {
  MutexGuard guard(m_mutex);
  m_samples.align();
}

void UserApiSession::sample_response(char exchange_id, const char* order_sys_id) {
  m_samples.add_response(exchange_id, order_sys_id);
}

void UserApiSession::sample_order_status(bool first_status, const char* order_sys_id) {
  if (first_status)
    m_samples.add_first_status(order_sys_id);
  else
    m_samples.add_later_status(order_sys_id);
}

int UserApiSession::send_latency_report() {
  MutexGuard guard(m_mutex);
  int written = 0;
  for (const LatencyReportRow& row : m_samples.take_report()) {
    encode::RspApiIndex(*m_link.writer, row);
    ++written;
  }
  return written;
}

void UserApiSession::on_notify(const int&, const int&, void*) {}

void UserApiSession::on_connected() {
  // Before the channel announces its subscriptions: the login answer sets
  // where each flow starts and subscribes it again.
  for (VeloBase::ZephFlow*& kept : m_push_flows) {
    if (kept != nullptr) m_link.tcp_session->unsubscribe(kept);
    kept = nullptr;
  }
  post_to_api(TRADER_EVENT_CONNECTED, nullptr);
}

void UserApiSession::on_disconnected(const int& reason) {
  if (reason != 0) post_to_api(TRADER_EVENT_DISCONNECTED, reinterpret_cast<void*>(static_cast<intptr_t>(reason)));
}

void UserApiSession::on_connect_failed() { post_to_api(TRADER_EVENT_CONNECT_FAILED, nullptr); }

}  // namespace ZIVOZUVUVERU
