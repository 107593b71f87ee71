#pragma once
// The trading session of the order-entry API: the TCP session to the current
// front over which logins, orders, actions, transfers and inquiries go out and
// their answers come back. It owns the request flow the encoders write into
// (under its mutex), the response flow the channel receives into, the
// order-rate limits and the latency samples, and turns its connection's events
// into events of the API object.
//
// Threads: the user reactor's thread owns the connection (events 10007 and
// 10011 are posted to it) and deletes the session; callers' threads write
// requests into the request flow under the mutex, which also guards the
// limits and the send samples; the API thread reads the response flow and
// records the answer samples.

#include <cstdint>
#include <memory>

#include "orderapi/VeloZephTraderApi.h"
#include "orderapi/latency_samples.h"
#include "orderapi/order_rate_limiter.h"
#include "orderapi/order_requests.h"
#include "reactor/channelreactor.h"
#include "zeph/tcpzephsession.h"

namespace ZIVOZUVUVERU {

// Events of the order-entry API (types of Reactor::post_event).
enum TraderEvent : int {
  TRADER_EVENT_CONNECTED = 10000,
  TRADER_EVENT_DISCONNECTED = 10001,     // param: the reason
  TRADER_EVENT_CONNECT_FAILED = 10002,
  TRADER_EVENT_DELETE_USER_SESSION = 10004,
  TRADER_EVENT_DELETE_QUERY_SESSION = 10005,
  TRADER_EVENT_USER_ADDRESS = 10007,     // param: AddressChange
  TRADER_EVENT_QUERY_ADDRESS = 10008,    // param: AddressChange
  TRADER_EVENT_QUERY_START = 10009,      // param: the 24-byte login token
  TRADER_EVENT_QUERY_STOP = 10010,
  TRADER_EVENT_SUBSCRIBE_FLOW = 10011,   // param: FlowSubscription
};

// The parameter of events 10007 and 10008.
struct AddressChange {
  char host[64];
  int port;
};

// Posts event 10007 or 10008 with a zero-filled AddressChange (host cut to 63
// characters) to the session's reactor and waits until it has been handled.
void post_address_change(VeloBase::Reactor* reactor, int event, VeloBase::Handler* target, const char* host, int port);

// The parameter of event 10011: the flow to reset to `start` and subscribe.
struct FlowSubscription {
  VeloBase::ZephFlow* flow;
  int start;
};

// The dialogue of one TCP session to a front (flow 1 both ways): the request
// flow the encoders write into, its writer, the response flow the channel
// receives into, and the TCP session that carries them, with the scramble
// switch set on its channel. Connects nothing.
struct SessionLink {
  SessionLink(VeloBase::ChannelReactor* reactor, VeloBase::ZephClientSession* listener, int first_segment,
              int later_segment, bool scramble);

  // Destroyed in reverse order: the TCP session first (it disconnects with
  // reason 0), then the flows.
  std::unique_ptr<VeloBase::ZephFlow> request_flow;
  std::unique_ptr<VeloBase::ZephFlowWriter> writer;
  std::unique_ptr<VeloBase::ZephFlow> response_flow;
  std::unique_ptr<VeloBase::TcpZephClientSession> tcp_session;
};

class UserApiSession : public VeloBase::ZephClientSession, public VeloBase::Handler {
 public:
  static constexpr int kFirstSegment = 0x200000;
  static constexpr int kLaterSegment = 0xa00000;

  // Builds the session and makes the first connection attempt on the calling thread.
  UserApiSession(VeloBase::Handler* api_handler, VeloBase::ChannelReactor* user_reactor, const char* host, int port,
                 VeloBase::ChannelReactor* api_reactor, bool scramble);
  // On the user reactor's thread (or before it runs).
  ~UserApiSession() override;

  VeloBase::ZephFlow* response_flow() const { return m_link.response_flow.get(); }
  // Moves the connection to another front: posts event 10007 to the user
  // reactor and waits until it is handled. Not on the user reactor's thread.
  void change_address(const char* host, const int& port);
  // Resets the private or public flow to `start` and subscribes it on the
  // channel, on the user reactor's thread (which receives into the flow), and
  // waits until that is done. The subscription holds for this connection: a
  // new connection asks for the flow only once its login has set the start
  // again, so that nothing numbered from the old start arrives after the reset.
  void subscribe_flow(VeloBase::ZephFlow* flow, int start);

  // The local end of the connection: dotted IP (16 bytes), port, and the MAC
  // (21 bytes) of the adapter that owns the IP, written "XX-XX-XX-XX-XX-XX"
  // (local_adapter_mac). 0 when an adapter owns it; -1 otherwise (mac then holds
  // the last adapter's MAC, or stays as it was when the adapter list cannot be
  // used); -1 without a connection,
  // leaving every output as it was. Any thread: it reads the channel's record of
  // its connection, never the socket.
  int local_address(char* mac, char* ip, int* port);

  // The trading requests: 0 when queued, -2 when the order-rate limit refuses.
  int ReqGetConnectionInfo(int request_id);
  int ReqUserLogin(const CVeloZephReqUserLoginField& login, int request_id);
  // Any other request: its encoder runs under the mutex, after the order-rate limit its row
  // of the request list names (-2 when that limit refuses).
  template <RequestLimit Limit, class Struct>
  int request(const Struct& field, int request_id, int (*encoder)(VeloBase::ZephFlowWriter&, const Struct&, int)) {
    VeloBase::MutexGuard guard(m_mutex);
    return send_request<Limit>(*m_link.writer, m_limits, &m_samples, field, request_id, encoder);
  }

  // The order-rate limits (login answer and the front's change notice; 0 or
  // less keeps a kind's limit) and the latency samples (API thread).
  void set_limits(int insert_limit, int action_limit);
  void align_samples();
  void sample_response(char exchange_id, const char* order_sys_id);
  // An order's status push: the first status ('1') or a later one.
  void sample_order_status(bool first_status, const char* order_sys_id);
  // Answers the front's request for the latency report; returns the packages written.
  int send_latency_report();
  const OrderRateLimits& limits() const { return m_limits; }

  // ZephClientSession
  void on_notify(const int& type, const int& value, void* param) override;
  void on_connected() override;
  void on_disconnected(const int& reason) override;
  void on_connect_failed() override;
  VeloBase::ZephChannel* get_channel() override { return m_link.tcp_session->get_channel(); }

  // Handler: events 10007 and 10011.
  int handle_event(VeloBase::Event* event, void* param) override;

  VeloBase::TcpZephClientSession* tcp_session() const { return m_link.tcp_session.get(); }

 private:
  void post_to_api(int type, void* param);

  VeloBase::Handler* m_api_handler;
  VeloBase::ChannelReactor* m_api_reactor;
  VeloBase::Mutex m_mutex;
  SessionLink m_link;
  // The private and public flows subscribed on the current connection (user
  // reactor's thread); withdrawn when the next connection is made.
  VeloBase::ZephFlow* m_push_flows[2] = {};
  OrderRateLimits m_limits;
  LatencySampleStore m_samples;
};

}  // namespace ZIVOZUVUVERU
