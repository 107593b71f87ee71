#pragma once
// The multicast feed of the level-2 API object (feed mode '2'). The session runs a channel
// reactor of its own, joins the group through the shared multicast receive handler (a join
// attempt every second until one succeeds, the group given up after 6 seconds of silence),
// answers login, logout and the subscription operations itself, keeps the subscriptions in
// flat tables (one flag per six-digit code, per record kind and exchange), lets through only
// the records of subscribed securities, converts raw records and hands every record to the
// API object's delivery. Everything it does runs on its reactor thread, until the owner ends
// that thread (stop): the destructor then leaves the group on the owner's thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "level2api/VeloZephLev2MdApiStruct.h"
#include "level2api/lev2_messages.h"
#include "multicast_n/umulticastsocket.h"
#include "reactor/channelreactor.h"

namespace VELOLEV2API {

class CVeloZephLev2MdApiImpl;

class MDMulticastSession : public UMULTICAST::MulticastCallBack, public VeloBase::Handler {
 public:
  static constexpr int kTableSize = 1000000;
  // Record kinds that take subscriptions: each has a subscribe and an unsubscribe request.
  static constexpr int kKinds = kLev2AnswerKinds / 2;
  static constexpr int kCodeSlot = 30;
  static constexpr int kSilenceUs = 6000000;
  static constexpr int kReceiveBuffer = 10000000;
  static constexpr int kUnknownExchange = 16608;
  // Kinds: 0 market data, 1 index, 2 transaction, 3 order detail, 4 post-close market data,
  // 5 post-close transaction, 6 re-sent transaction, 7 re-sent order detail.

  // group/port: where to join; interface: local adapter address ("" automatic); source: the
  // accepted sender address ("" any).
  MDMulticastSession(CVeloZephLev2MdApiImpl* api, const char* group, const int& port, const char* interface,
                     const char* source);
  // Leaves without callbacks and ends the reactor's thread.
  ~MDMulticastSession() override;

  bool start();
  // Ends the reactor's thread: no callback comes after this. The destructor then leaves the
  // group on the caller's thread.
  void stop();
  std::uint32_t thread_id() const { return m_reactor.thread_id(); }

  // -2 until a datagram has arrived since the last join; 0 once the answer is queued.
  int ReqUserLogin(const CVeloZephReqUserLoginField* request, int request_id);
  int ReqUserLogout(const CVeloZephUserLogoutField* request, int request_id);
  // kind_op is the API's answer kind (kLev2KindRequests: even subscribe, odd unsubscribe, in
  // the order of the answer callbacks). Always 0; the answers follow on the session's thread.
  int post_subscription(int kind_op, char* codes[], int count, char exchange);

  // MulticastCallBack (the reactor thread)
  void OnRecv(unsigned length, const char* data) override;
  void OnConnected() override;
  void OnDisconnected(const int& reason) override;
  // Handler: the queued requests.
  int handle_event(VeloBase::Event* event, void* param) override;

  bool connected() const { return m_connected.load(); }

 private:
  bool passes(int kind, char exchange, const char* security_id) const;
  void on_subscription(int kind_op, const char* codes, int count, char exchange);

  std::atomic<bool> m_connected{false};
  CVeloZephLev2MdApiImpl* m_api;
  VeloBase::ChannelReactor m_reactor;
  std::unique_ptr<VeloBase::UMulticastRecvHandler> m_handler;
  // Table k: the SSE flags of kind k; table k + kKinds: the SZSE flags.
  std::vector<std::uint8_t> m_tables;
};

}  // namespace VELOLEV2API
