#pragma once
// The multicast market-data session: level-1 market data from one multicast group. There is
// no server: login, logout and the code-list subscriptions are answered locally, the
// subscriptions are kept as "%c_%s" keys in four key maps, and only datagrams of subscribed
// securities (or of a wholly subscribed exchange, code "00000000") are written, as ordinary
// packages with one full record, into the local flow that the API reactor reads.
//
// Threads: OnRecv/OnConnected/OnDisconnected run on the session's own reactor; the requests on
// the callers' threads. The session mutex guards the key maps and the local writer.

#include <atomic>
#include <cstdint>
#include <memory>

#include "datastruct/map.h"
#include "level1api/lev1_sessions.h"
#include "level1api/multicastgroup.h"
#include "multicast_n/umulticastsocket.h"
#include "reactor/thread.h"

namespace VELOLEV1API {

class MDMulticastSession : public MulticastMdSession,
                           public UMULTICAST::MulticastCallBack,
                           private MulticastGroupReceiver {
 public:
  static constexpr int kFlowId = 3000;
  static constexpr int kDataTimeoutUs = 6000000;
  static constexpr int kKeySize = 64;

  // group/port: the parsed group address; interface_ip and source_ip as registered.
  MDMulticastSession(const char* group, int port, const char* interface_ip, const char* source_ip,
                     VeloBase::ChannelReactor* api_reactor, VeloBase::Handler* api_handler);
  ~MDMulticastSession() override;

  void start() override;
  VeloBase::ZephFlow* flow() override { return m_flow.get(); }
  int ReqUserLogin(const CVeloZephReqUserLoginField& login, int request_id) override;
  int ReqUserLogout(const CVeloZephUserLogoutField& logout, int request_id) override;
  // The eight subscriptions by their request message; -1 for any other message.
  int codes(std::uint16_t message_id, char* codes[], int count, char exchange) override;

  void OnRecv(unsigned length, const char* data) override;
  void OnConnected() override;
  void OnDisconnected(const int& reason) override;

 private:
  void clear_keys();
  void add_local_info(VeloBase::ZephNode* root);
  // The key "%c_%s" in m_key, the code cut so that the key keeps within 63 characters.
  const char* make_key(char exchange, const char* code);

  std::atomic<bool> m_received{false};
  char m_key[kKeySize] = {};
  VeloBase::ChannelReactor* m_api_reactor;
  VeloBase::Handler* m_api_handler;
  VeloBase::Map m_md_keys, m_ph_keys, m_special_keys, m_sp_keys;
};

// The factory the API object uses in market-data sub mode '2'.
MulticastMdSession* make_multicast_md_session(const GroupAddress& address, VeloBase::ChannelReactor* api_reactor,
                                              VeloBase::Handler* api_handler);

}  // namespace VELOLEV1API
