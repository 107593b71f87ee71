#pragma once
// The level-1 API's session to one market-data front over TCP. Every request of the TCP
// road is written as exactly one package (code lists: as many as needed, at most 102 codes
// each) into the request flow, which the TCP session sends; the front's answers and pushes
// arrive in the receive flow, which the API object reads on its reactor. The session decodes
// nothing and keeps no subscription state; it turns its connection's events into events of
// the API object and reconnects to another front when asked.
//
// Threads: the market-data reactor's thread owns the connection (event 10007 and the
// connection callbacks) and deletes the session; callers' threads write requests into the
// request flow under the session's mutex; the API reactor calls reconnect (and waits).

#include <cstdint>
#include <memory>

#include "level1api/VeloZephXMdApiStruct.h"
#include "reactor/channelreactor.h"
#include "zeph/tcpzephsession.h"

namespace VELOLEV1API {

// Events of the level-1 API object and its sessions.
enum Lev1Event : int {
  LEV1_EVENT_RECONNECT = 10007,         // param: Lev1Reconnect; synchronous
  LEV1_EVENT_FRONT_CONNECTED = 10010,
  LEV1_EVENT_FRONT_DISCONNECTED = 10011,  // param: the reason
  LEV1_EVENT_CONNECT_FAILED = 10012,
  LEV1_EVENT_DERIVE_CONNECT_FAILED = 10013,
  LEV1_EVENT_DERIVE_CONNECT = 10099,     // synchronous
  LEV1_EVENT_DERIVE_DISCONNECT = 10100,  // synchronous: the kept codes are forgotten
  LEV1_EVENT_DERIVE_RECONNECT = 10101,   // param: Lev1Reconnect; synchronous
  LEV1_EVENT_DERIVE_FUNDS_SUB_ANSWER = 10102,
  LEV1_EVENT_DERIVE_FUNDS_UNSUB_ANSWER = 10103,
  LEV1_EVENT_DERIVE_RAPID_SUB_ANSWER = 10116,
  LEV1_EVENT_DERIVE_RAPID_UNSUB_ANSWER = 10117,
};

// The parameter of events 10007 and 10101.
struct Lev1Reconnect {
  char host[64];
  int port;
};

class MdApiSession : public VeloBase::ZephClientSession, public VeloBase::Handler {
 public:
  static constexpr int kSegmentSize = 10485760;
  static constexpr int kSecurityLeaf = 32;  // ZephSpecificSecurityField
  static constexpr int kMarketLeaf = 2;     // ZephSpecificMarketField, sent with a zero byte

  // Builds the flows and the TCP session on the market-data reactor and makes the first
  // connection attempt on the calling thread.
  MdApiSession(VeloBase::Handler* api_handler, VeloBase::ChannelReactor* md_reactor, const char* host, int port,
               VeloBase::ChannelReactor* api_reactor);
  // On the market-data reactor's thread (or before it runs): disconnects with reason 0.
  ~MdApiSession() override;

  VeloBase::ZephFlow* receive_flow() const { return m_receive_flow.get(); }
  VeloBase::ZephFlow* request_flow() const { return m_request_flow.get(); }

  // Moves the connection to another front: event 10007 to the market-data reactor, waited
  // for. Not on the market-data reactor's thread.
  void reconnect(const char* host, const int& port);

  // The local end of the connection: dotted IP (16 bytes), port, and the MAC (21 bytes,
  // "XX-XX-XX-XX-XX-XX") of the adapter that owns the IP (local_adapter_mac). 0 when an
  // adapter owns it; -1 otherwise, the MAC then the last adapter's; -1 without a connection,
  // nothing written.
  int collect_local_address(char* mac, char* ip, int* port);

  // The requests; each returns 0.
  int ReqGetConnectionInfo(int request_id);
  int ReqUserLogin(const CVeloZephReqUserLoginField& login, int request_id);
  int ReqUserLogout(const CVeloZephUserLogoutField& logout, int request_id);
  // Code-list requests: one ZephSpecificSecurityField per code (at most 30 characters of it,
  // the exchange in every leaf), 102 leaves a package; a count of 0 or less sends one package
  // without leaves. A null entry is sent as an empty code.
  int codes(std::uint16_t message_id, char* codes[], int count, char exchange);
  // Market requests: one 2-byte ZephSpecificMarketField.
  int market(std::uint16_t message_id, char market_id);
  // Mirror inquiries: one ZephInquiryMarketDataField (0x1016) with the request id.
  int inquiry(std::uint16_t message_id, char exchange, const char* security_id, int request_id);

  // ZephClientSession
  void on_notify(const int& type, const int& value, void* param) override;
  void on_connected() override;
  void on_disconnected(const int& reason) override;
  void on_connect_failed() override;
  VeloBase::ZephChannel* get_channel() override { return m_tcp_session->get_channel(); }

  // Handler: event 10007.
  int handle_event(VeloBase::Event* event, void* param) override;

  VeloBase::TcpZephClientSession* tcp_session() const { return m_tcp_session.get(); }

 private:
  void post_to_api(int type, void* param);

  VeloBase::Handler* m_api_handler;
  VeloBase::ChannelReactor* m_api_reactor;
  VeloBase::Mutex m_mutex;
  std::unique_ptr<VeloBase::ZephFlow> m_request_flow;
  std::unique_ptr<VeloBase::ZephFlowWriter> m_writer;
  std::unique_ptr<VeloBase::ZephFlow> m_receive_flow;
  std::unique_ptr<VeloBase::TcpZephClientSession> m_tcp_session;  // destroyed first
};

}  // namespace VELOLEV1API
