#pragma once
// The derive multicast session: rapid ten-level data from one multicast group. There is no
// server: SubscribeRapidMarketData and UnSubscribeRapidMarketData are answered locally, the
// subscriptions are kept as "%c_%s" keys, and only rapid records of subscribed securities (or
// of a wholly subscribed exchange, code "00000000") are written, as ordinary rapid pushes
// (message 0xA004 with one full record), into the local flow that the API reactor reads. The
// group's arrival and silence reach nobody: the keys stay, and data after a rejoin flows on.
//
// Threads: OnRecv/OnConnected/OnDisconnected run on the session's own reactor; the requests on
// the callers' threads. The session mutex guards the key map and the local writer.

#include <atomic>
#include <cstdint>
#include <memory>

#include "datastruct/map.h"
#include "level1api/lev1_sessions.h"
#include "level1api/multicastgroup.h"
#include "multicast_n/umulticastsocket.h"
#include "reactor/thread.h"

namespace VELOLEV1API {

class DeriveMulticastSession : public RapidGroupSession,
                               public UMULTICAST::MulticastCallBack,
                               private MulticastGroupReceiver {
 public:
  static constexpr int kFlowId = 3000;
  static constexpr int kDataTimeoutUs = 6000000;
  static constexpr int kKeySize = 64;

  // group/port: the parsed group address; interface_ip and source_ip as registered.
  DeriveMulticastSession(const char* group, int port, const char* interface_ip, const char* source_ip);
  ~DeriveMulticastSession() override;

  void start() override;
  VeloBase::ZephFlow* flow() override { return m_flow.get(); }
  // SubscribeRapidMarketData (0xA000) and UnSubscribeRapidMarketData (0xA002): 0, answered
  // locally; -1 for any other message. Exchange NUL stands for every code of '1' and '2'.
  int codes(std::uint16_t message_id, char* codes[], int count, char exchange) override;

  void OnRecv(unsigned length, const char* data) override;
  void OnConnected() override {}
  void OnDisconnected(const int&) override {}

  // For tests and diagnostics.
  int kept() const { return m_kept.load(std::memory_order_acquire); }

 private:
  // The key of an exchange and a code (null or empty: "00000000") in m_key.
  const char* make_key(char exchange, const char* code);
  void keep(const char* key);
  void drop(const char* key);

  char m_key[kKeySize] = {};
  VeloBase::Map m_keys;
  std::atomic<int> m_kept{0};
};

// The factory the API object uses in derive sub mode '2' with a registered group.
RapidGroupSession* make_derive_multicast_session(const GroupAddress& address);

}  // namespace VELOLEV1API
